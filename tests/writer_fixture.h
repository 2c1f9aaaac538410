// What the writer tests share: a data file built in memory, a recorder of
// progress displays, the text header a given clock gives, and a walk over
// the records of a written file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/le.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"

namespace writertest {

using gbntest::Bytes;

inline _FieldAttribute Field(const std::string& name, int type, int hits = 1, int channels = 1, int showWidth = 10,
                             int showDecimals = 2, int classCode = 0) {
    _FieldAttribute a;
    std::memset(&a, 0, sizeof a);
    std::strncpy(a.Name, name.c_str(), sizeof a.Name - 1);
    a.DataType = static_cast<int16_t>(type);
    a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(type));
    a.HitsPerFid = static_cast<int16_t>(hits);
    a.Channels = static_cast<int16_t>(channels);
    a.Visible = 1;
    a.ShowWidth = static_cast<int16_t>(showWidth);
    a.ShowDecimals = static_cast<int16_t>(showDecimals);
    a.ClassCode = static_cast<int16_t>(classCode);
    return a;
}

// A host data file held in memory and registered under a handle of its own.
class MemorySource {
public:
    explicit MemorySource(const std::string& name = "survey.gdb")
        : m_file(QXHost_CreateMemoryDataFile(name.c_str())), m_handle(QXHost_NewDataFileHandle()) {
        EXPECT_NE(m_file, nullptr);
        EXPECT_TRUE(InitKDXMS(m_handle, m_file));
    }
    ~MemorySource() { EXPECT_TRUE(DeleteKDX(m_file)); }
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;

    void* handle() const { return m_handle; }
    CDataFile& file() const { return *m_file; }

    void AddField(const _FieldAttribute& field, const std::string& comment = "") {
        _FieldAttribute a = field;
        ASSERT_EQ(m_file->SetFieldAttribute(a), 1) << field.Name;
        if (!comment.empty()) {
            std::string name(field.Name), text(comment);
            ASSERT_EQ(m_file->SetFieldComment(&name[0], &text[0]), 1);
        }
    }
    void AddFlight(int flight, int date) {
        _FlightIndex f = {flight, date, 0, 0};
        ASSERT_EQ(m_file->AddFlight(f), 1);
    }
    // The host's packed line number of the new line.
    int64_t AddLine(int number, int type, int flight, int startFid, int endFid) {
        const int64_t lineNo = GetIntLineNo(number, type, 0);
        _LineIndex line;
        std::memset(&line, 0, sizeof line);
        line.LineNo = lineNo;
        line.Flight = flight;
        line.StartFid = startFid;
        line.EndFid = endFid;
        EXPECT_TRUE(m_file->WLineInd(lineNo, line, 0));
        return lineNo;
    }
    // Stores the values of one field for the whole of a line, in the host's order.
    void Fill(int64_t lineNo, const std::string& fieldName, const Bytes& values) {
        _LineIndex line;
        ASSERT_TRUE(m_file->RLineInd(lineNo, line));
        std::string name(fieldName);
        _FieldAttribute a;
        ASSERT_EQ(m_file->GetFieldAttributeByName(&name[0], a), 1);
        ASSERT_TRUE(m_file->WField(a, line.StartFid, line.EndFid, static_cast<int>(values.size()), values.data()));
    }
    std::vector<_FieldAttribute> Fields() const {
        std::vector<_FieldAttribute> list(static_cast<size_t>(m_file->GetFieldAttributeList(nullptr, 0)));
        m_file->GetFieldAttributeList(list.data(), static_cast<int>(list.size()));
        return list;
    }

private:
    CDataFile* m_file;
    void* m_handle;
};

// Saves through the plug-in's exported entry point, as the host does.
inline bool Save(void* source, const std::string& path, std::vector<_FieldAttribute> fields) {
    _OutProfileForm form;
    std::memset(&form, 0, sizeof form);
    return SaveAsProfile(source, path.c_str(), static_cast<int>(fields.size()), fields.data(), &form);
}

// Every progress display call while it lives, as text: "init 0 3", "set 1", "end".
class ProgressRecorder {
public:
    ProgressRecorder() {
        QXHostProgress p;
        p.init = [](void* user, QXWND window, void* owner, int minimum, int maximum, const char* text) {
            static_cast<ProgressRecorder*>(user)->Note(window, owner, "init " + std::to_string(minimum) + " " +
                                                                          std::to_string(maximum) +
                                                                          (text ? " text" : ""));
        };
        p.set = [](void* user, QXWND window, void* owner, int position) {
            static_cast<ProgressRecorder*>(user)->Note(window, owner, "set " + std::to_string(position));
        };
        p.end = [](void* user, QXWND window, void* owner) {
            static_cast<ProgressRecorder*>(user)->Note(window, owner, "end");
        };
        p.user = this;
        QXHost_SetProgressDisplay(&p);
    }
    ~ProgressRecorder() {
        QXHostProgress none = {nullptr, nullptr, nullptr, nullptr};
        QXHost_SetProgressDisplay(&none);
    }
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;

    std::vector<std::string> events;
    std::vector<QXWND> windows;
    std::vector<void*> owners;
    // Every display that was opened was closed again.
    bool Balanced() const {
        int open = 0;
        for (const std::string& e : events) {
            if (e.rfind("init", 0) == 0) ++open;
            if (e == "end") --open;
        }
        return open == 0;
    }

private:
    void Note(QXWND window, void* owner, const std::string& what) {
        events.push_back(what);
        windows.push_back(window);
        owners.push_back(owner);
    }
};

// The text header the writer gives for a source name and a local time.
inline Bytes HeadFor(const std::string& name, const std::tm& t) {
    char date[64], time[64];
    std::snprintf(date, sizeof date, "   Date    : %04d/%02d/%02d          ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday);
    std::snprintf(time, sizeof time, "   Time    : %02d:%02d:%02d            ", t.tm_hour, t.tm_min, t.tm_sec);
    const std::string text = "OASIS BINARY DATABASE\r\n\r\n" + std::string(date) + "\r\n" + time + "\r\n" +
                             "   Database: " + name + "\r\n" + "   User    : super\r\n" + "   Server  : " + name +
                             " : super\r\n\r\n" + std::string(80, '-') + "\r\n\x1A";
    return Bytes(text.begin(), text.end());
}

// The header of `bytes`, when it is the one of a clock reading between
// `before` and `after` (seconds), and empty otherwise.
inline Bytes MatchingHead(const Bytes& bytes, const std::string& name, std::time_t before, std::time_t after) {
    for (std::time_t s = before; s <= after; ++s) {
        std::tm t;
#if defined(_WIN32)
        localtime_s(&t, &s);
#else
        localtime_r(&s, &t);
#endif
        const Bytes head = HeadFor(name, t);
        if (bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin())) return head;
    }
    return Bytes();
}

// The date and time fields blanked out, so that files written in different
// seconds compare equal.
inline Bytes MaskClock(Bytes bytes) {
    const size_t date = 25 + 13, time = 25 + 35 + 13;  // after the first line and each label
    for (size_t i = 0; i < 20; ++i) {
        if (date + i < bytes.size()) bytes[date + i] = 'X';
        if (time + i < bytes.size()) bytes[time + i] = 'X';
    }
    return bytes;
}

// One record of a written file: its type, where it starts, its body and,
// for a data block, its values.
struct Record {
    int type;
    size_t at;
    Bytes body;
    Bytes values;
};

inline int GbnWidth(int code) {
    static const int widths[6] = {1, 2, 2, 4, 4, 8};
    return code >= 0 && code < 6 ? widths[code] : 0;
}

// The records after the text header, walked as a reader would, with each
// block sized by its channel's definition. Stops at anything it cannot
// size; `whole` says whether it reached the end of the bytes cleanly.
inline std::vector<Record> Records(const Bytes& bytes, bool* whole = nullptr) {
    std::vector<Record> out;
    std::vector<int> widths;
    size_t p = 0;
    while (p < bytes.size() && bytes[p] != 0x1A) ++p;
    ++p;
    if (whole) *whole = false;
    while (p < bytes.size()) {
        const int type = bytes[p];
        size_t body = 0;
        switch (type) {
        case 0: body = 0; break;
        case 1: body = 80; break;
        case 2: body = 28; break;
        case 3: body = 28; break;
        case 4: body = 84; break;
        case 5: body = 192; break;
        default: return out;
        }
        if (p + 1 + body > bytes.size()) return out;
        Record r{type, p, Bytes(bytes.begin() + p + 1, bytes.begin() + p + 1 + body), Bytes()};
        p += 1 + body;
        if (type == 1 || type == 4) widths.push_back(GbnWidth(le::i32(r.body.data() + 64)));
        if (type == 3) {
            const int32_t channel = le::i32(r.body.data());
            const int64_t count = le::i32(r.body.data() + 24);
            if (channel < 0 || static_cast<size_t>(channel) >= widths.size() || widths[channel] == 0) return out;
            const size_t n = static_cast<size_t>(count) * widths[channel];
            if (p + n > bytes.size()) return out;
            r.values.assign(bytes.begin() + p, bytes.begin() + p + n);
            p += n;
        }
        out.push_back(r);
    }
    if (whole) *whole = true;
    return out;
}

inline Bytes Text(const Bytes& body, size_t at, size_t width) {
    size_t n = 0;
    while (n < width && body[at + n] != 0) ++n;
    return Bytes(body.begin() + at, body.begin() + at + n);
}
inline std::string TextAt(const Bytes& body, size_t at, size_t width) {
    const Bytes t = Text(body, at, width);
    return std::string(t.begin(), t.end());
}

// Baseline counts of open files and registered data files, checked again
// when the test ends, so that no path leaks a handle.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXHost_ClearErrors();
        QXHost_ArmFault(QXFAULT_WRITE, 0);
        openFiles = QXHost_OpenFileCount();
        registered = QXHost_RegisteredCount();
    }
    void TearDown() override {
        QXHost_ArmFault(QXFAULT_WRITE, 0);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
    }
    gbntest::TempDir dir;
    int openFiles = 0;
    int registered = 0;
};

}  // namespace writertest
