// The GBN client library: what every front end (the `gbn` program, the
// Python package, the benchmark, the Windows test host) uses to reach the
// plug-in. It loads the plug-in as the host application does, by the names
// of its exported entry points, and works through those entry points and the
// stand-in host:
//
//   std::shared_ptr<gbnclient::Plugin> plugin;
//   if (gbnclient::Error e = gbnclient::Plugin::Load(gbnclient::Plugin::BesideProgram(), plugin)) ...
//   std::unique_ptr<gbnclient::OpenedFile> file;
//   if (gbnclient::Error e = plugin->Open("survey.gbn", file)) ...      // e.code, e.text, e.where
//   const gbnclient::Field* mag = nullptr;
//   if (gbnclient::Error e = file->FindField("MAG", mag)) ...
//   for (const gbnclient::Line& line : file->lines()) {
//       std::vector<double> values;   // any arithmetic type; the host converts
//       if (gbnclient::Error e = file->Read(line, *mag, line.startFid, line.endFid, values)) ...
//   }
//   file->Save("copy.gbn", file->fields());
//
//   // a new file from typed columns: fields, flights, lines, one buffer per field
//   gbnclient::Table table;
//   table.fields = {{"MAG", 18}, {"EM", 3, /*hits*/ 2, /*channels*/ 4}};
//   table.lines = {{/*number*/ 1010, /*type*/ 0, /*flight*/ 1, /*fids*/ 1000, 1239}};
//   table.flights = {{1, 20240312}};
//   table.values = {mag.data(), em.data()};
//   table.valueBytes = {mag.size() * 8, em.size() * 2};
//   gbnclient::SaveTable(*plugin, table, "new.gbn");   // or MemoryFile, line by line
//
// Rules that hold for the whole library:
// - Nothing prints and nothing exits. Every failure comes back as an Error
//   value: the host's numeric code (0 when the host gave none), the text in
//   UTF-8, where in the file the fault lies when the host's message says it,
//   and every message the host showed during the call, in order.
// - Texts are UTF-8 on this side; the host's GBK names are converted both ways.
// - Outputs are left unchanged when a call fails.
// - One loaded plug-in may serve any number of files; a file keeps its
//   plug-in loaded. A file is used by one thread at a time.
//
// The parts, each in a header of its own:
//   client/errors.h        Error, Where, HostMessage
//   client/entry_table.h   the typed table of every entry point
//   client/plugin.h        Plugin: load, probe, open, save
//   client/opened_file.h   OpenedFile: fields, lines, flights, reads, views
//   client/memory_file.h   MemoryFile and Table: a new data file from columns
//   client/output_file.h   OutputFile: an output whole or absent, never the input
//   client/progress.h      progress of an open or a save, for a front end to draw
//   client/text_codes.h    GBK and UTF-8
#pragma once

#include "client/entry_table.h"
#include "client/errors.h"
#include "client/memory_file.h"
#include "client/opened_file.h"
#include "client/output_file.h"
#include "client/plugin.h"
#include "client/progress.h"
#include "client/text_codes.h"
