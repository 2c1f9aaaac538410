// The driver's registration, Identify, Open and Create, and what the two
// read layers share: the file, its coordinates and CRS, the lines' boxes.
#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "cpl_conv.h"
#include "cpl_string.h"
#include "gbn/core/format.h"
#include "ogr_srs_api.h"
#include "ogr_gbn.h"

namespace gbnogr {

using gbn::core::Channel;
using gbn::core::Destination;
using gbn::core::Error;
using gbn::core::FidRange;

// Entries stand in the order of K_LINE to K_DATE, so that KEY_NAMES[k] names key k. Reorder or add
// to the enum and this table together.
const char* const KEY_NAMES[K_NAMED] = {"line", "line_type", "flight", "date"};

// The source owns the handle its constructor was given and closes it here, so whoever hands one
// over must not close it too.
VsiSource::~VsiSource() {
    if (m_fp != nullptr) VSIFCloseL(m_fp);
}

// Gives the number of bytes read, fewer than asked (even 0) at the end of the file, or -1 on
// failure. m_pos remembers where the handle stands, with -1 for unknown. The handle and m_pos are
// moved without a lock, so two calls must not overlap.
int64_t VsiSource::ReadAt(int64_t pos, void* out, int64_t count) {
    if (pos < 0 || count < 0) return -1;
    if (count == 0) return 0;
    // A read that carries on where the last one ended needs no seek: after 100 bytes read at 0,
    // m_pos is 100 and a read at 100 goes straight on.
    if (m_pos != pos) {
        if (VSIFSeekL(m_fp, static_cast<vsi_l_offset>(pos), SEEK_SET) != 0) {
            m_pos = -1;
            return -1;
        }
        m_pos = pos;
    }
    const size_t got = VSIFReadL(out, 1, static_cast<size_t>(count), m_fp);
    m_pos += static_cast<int64_t>(got);
    m_bytes += static_cast<int64_t>(got);
    // A short read is normal at the end of the file and a failure elsewhere. After a failure the
    // handle's place is unknown, so -1 makes the next call seek, as positions below 0 are refused
    // above.
    if (static_cast<int64_t>(got) < count && !VSIFEofL(m_fp)) {
        m_pos = -1;
        return -1;
    }
    return static_cast<int64_t>(got);
}

// Drops this survey's reference only; the CRS object lives on while another holder has one.
Survey::~Survey() {
    if (srs != nullptr) srs->Release();
}

// Pure ASCII comes back unchanged. Other text is recoded from GBK even when it is valid UTF-8 as
// it stands, since the same bytes can be valid in both. If the recoding fails, bytes from 0x80 up
// are escaped one by one: 'A' followed by 0xFF becomes A\xFF.
std::string Utf8(const std::string& gbk) {
    if (CPLIsUTF8(gbk.c_str(), -1)) {
        bool ascii = true;
        for (unsigned char c : gbk) ascii = ascii && c < 0x80;
        if (ascii) return gbk;
    }
    // The recoding is a trial that may fail, so its message is silenced and the caller's last GDAL
    // error is put back when this goes out of scope.
    CPLErrorStateBackuper quiet;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    char* u = CPLRecode(gbk.c_str(), "CP936", CPL_ENC_UTF8);
    CPLPopErrorHandler();
    const bool recoded = u != nullptr;
    std::string out = recoded ? u : "";
    CPLFree(u);
    if (recoded && CPLIsUTF8(out.c_str(), -1)) return out;
    // not GBK either: its bytes shown, so that no field name or message is broken UTF-8
    out.clear();
    for (unsigned char c : gbk) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : CPLSPrintf("\\x%02X", c);
    return out;
}

// The returned text leaves out the error number and byte position, which go into the raised
// message only. Dataset::Open keeps it as the survey's fault.
std::string Survey::Raise(const Error& e) const {
    std::string where;
    if (e.position >= 0) where += CPLSPrintf(" at byte %lld", static_cast<long long>(e.position));
    std::string text = e.text[0] != 0 ? e.text : (e.code == gbn::core::ERR_NO_MEMORY ? "out of memory" : "");
    // the core quotes channel names as stored, in GBK; GDAL's texts are UTF-8
    text = Utf8(text);
    CPLError(CE_Failure, e.code == gbn::core::ERR_NO_MEMORY ? CPLE_OutOfMemory : CPLE_AppDefined,
             "GBN: error %d%s: %s", e.code, where.c_str(), text.c_str());
    return text;
}

// A binary search on firstRow, which must not decrease from line to line. With first rows 0, 10,
// 10 and row counts 10, 0, 5, row 12 ends at index 2, and row 15 gives -1 because that line stops
// at 14.
int Survey::LineOfRow(int64_t row) const {
    if (row < 0 || lineCount == 0) return -1;
    const auto& lines = file.lines();
    size_t lo = 0, hi = lineCount;  // the last line whose first row is not above `row`
    // Through the loop hi is either lineCount or a line that starts above the row, and lo moves
    // only to lines that start at or below it. It stops when the two are neighbours.
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        (lines[mid].firstRow <= row ? lo : hi) = mid;
    }
    const auto& l = lines[lo];
    // lines of no fids share their first row with the next
    while (lo + 1 < lineCount && l.rows == 0 && lines[lo + 1].firstRow == row) ++lo;
    const auto& found = lines[lo];
    // The search also ends on a line for rows past the last one, so the line's own extent has the
    // final word.
    return row < found.firstRow + found.rows ? static_cast<int>(lo) : -1;
}

// The result is kept for good. A failure is remembered too: later calls give false at once,
// without reading again or raising a second error. A survey with no coordinate channels also gives
// false, with no error raised.
bool Survey::LineBoxes() try {
    if (boxesDone) return true;
    if (boxesFailed || xChannel < 0) return false;
    boxes.assign(lineCount, Box{0, 0, 0, 0, true});
    const auto& lines = file.lines();
    const auto& channels = file.channels();
    const int64_t xPer = channels[static_cast<size_t>(xChannel)].ValuesPerFid();
    const int64_t yPer = channels[static_cast<size_t>(yChannel)].ValuesPerFid();
    // Fids read at a time, chosen so that both arrays together take about 4 MiB of doubles. With
    // one value per fid in each channel that is 4194304 / 16 = 262144 fids; the lower bound of 1
    // keeps the loop moving when a single fid is larger than that.
    const int64_t chunk = std::max<int64_t>(1, (int64_t(4) << 20) / (8 * (xPer + yPer)));
    std::vector<double> xs, ys;
    Error e;
    for (size_t i = 0; i < lineCount; ++i) {
        const auto& l = lines[i];
        Box& b = boxes[i];
        // Both ends of a range count. A line with fids 0 to 299999 and a chunk of 262144 is read
        // as 0 to 262143, then 262144 to 299999. Lines without rows are passed over and keep an
        // empty box.
        for (int64_t first = l.startFid; l.rows > 0 && first <= l.endFid; first += chunk) {
            const int64_t last = std::min<int64_t>(l.endFid, first + chunk - 1);
            const int64_t n = last - first + 1;
            xs.resize(static_cast<size_t>(n * xPer));
            ys.resize(static_cast<size_t>(n * yPer));
            // The sizes are in bytes, 8 for each double. The pointers are taken after the resizes
            // above, which may move the arrays.
            Destination d[2] = {{xChannel, xs.data(), n * xPer * 8, gbn::core::HOST_FLOAT64},
                                {yChannel, ys.data(), n * yPer * 8, gbn::core::HOST_FLOAT64}};
            if (!file.Load(static_cast<int>(i), d, 2, FidRange{first, last}, e)) {
                Raise(e);
                // The boxes made so far are dropped, so that a partial set cannot be taken for the
                // whole survey's.
                boxesFailed = true;
                boxes.clear();
                return false;
            }
            for (int64_t r = 0; r < n; ++r) {
                // Where a channel has several values per fid, the first one stands for the fid.
                const double x = xs[static_cast<size_t>(r * xPer)], y = ys[static_cast<size_t>(r * yPer)];
                // A NaN or infinite coordinate would spoil the minimum and maximum, so the pair is
                // skipped. A line with no finite pair stays marked empty.
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                if (b.empty) {
                    b = Box{x, y, x, y, false};
                } else {
                    b.minX = std::min(b.minX, x);
                    b.maxX = std::max(b.maxX, x);
                    b.minY = std::min(b.minY, y);
                    b.maxY = std::max(b.maxY, y);
                }
            }
        }
    }
    boxesDone = true;
    return true;
} catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory for the lines' boxes");
    boxesFailed = true;
    boxes.clear();
    return false;
}

namespace {

// Folds a to z only, whatever the locale. The result is for comparing names; messages quote the
// name as it was.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Compares without regard to case, and trims only the wanted name. The first of several channels
// with the same name wins. A blank name gives -1, so callers can pass attribute text in without
// testing it first.
int ChannelNamed(const std::vector<Channel>& channels, const std::string& name) {
    const std::string want = Upper(Trimmed(name));
    if (want.empty()) return -1;
    for (size_t c = 0; c < channels.size(); ++c)
        if (Upper(channels[c].name) == want) return static_cast<int>(c);
    return -1;
}

// "NORTH" counts anywhere in the name but "LAT" only at its start, so UTM_NORTH and LATITUDE pass
// while FLAT does not.
bool LooksNorthward(const std::string& name) {
    const std::string n = Upper(name);
    return n == "Y" || n.find("NORTH") != std::string::npos || n.find("LAT") == 0;
}

// The coordinate channels by the rules of the open options, then the
// projection attributes, then a pair of one class, then the usual names.
bool FindCoordinates(Survey& s, const char* xOption, const char* yOption) {
    // False means the open options were wrong. Finding no pair at all is a success that leaves
    // both channels at -1, so the file can still be opened without coordinates.
    const auto& ch = s.file.channels();
    if (xOption != nullptr || yOption != nullptr) {
        if (xOption == nullptr || yOption == nullptr) {
            CPLError(CE_Failure, CPLE_IllegalArg, "GBN: the open options X and Y go together");
            return false;
        }
        // Options that name no channel are an error, with no fall back to the rules below: a user
        // who asked for a channel should not silently get another.
        s.xChannel = ChannelNamed(ch, xOption);
        s.yChannel = ChannelNamed(ch, yOption);
        if (s.xChannel < 0 || s.yChannel < 0) {
            std::string names;
            for (const auto& c : ch) names += (names.empty() ? "" : ", ") + c.name;
            CPLError(CE_Failure, CPLE_IllegalArg, "GBN: no channel named %s; the file has %s",
                     s.xChannel < 0 ? xOption : yOption, names.c_str());
            return false;
        }
        s.coordinatesFrom = "open options";
        return true;
    }
    for (const auto& c : ch) {
        // The two names may stand on any channel, not just on the coordinates themselves. Both
        // must lead to existing channels, and to different ones, or the next channel is tried.
        const int x = ChannelNamed(ch, c.Attribute(3)), y = ChannelNamed(ch, c.Attribute(4));
        if (x >= 0 && y >= 0 && x != y) {
            s.xChannel = x;
            s.yChannel = y;
            s.coordinatesFrom = "_PJ_X and _PJ_Y attributes";
            return true;
        }
    }
    // Class PCS is tried over all the channels before GCS, so a file with both gets the PCS pair.
    // Array channels are left out, and of more than two candidates the first two in file order are
    // taken.
    for (const char* cls : {"PCS", "GCS"}) {
        std::vector<int> of;
        for (size_t c = 0; c < ch.size(); ++c)
            if (Upper(Trimmed(ch[c].Class())) == cls && ch[c].arrayWidth == 1) of.push_back(static_cast<int>(c));
        if (of.size() < 2) continue;
        // of two, one named like a northing is the y; else file order
        int x = of[0], y = of[1];
        // With LAT before LON in the file, LAT looks northward and LON does not, so they are
        // swapped and LON becomes x. If both or neither look northward, the file order stands.
        if (LooksNorthward(ch[static_cast<size_t>(x)].name) && !LooksNorthward(ch[static_cast<size_t>(y)].name))
            std::swap(x, y);
        s.xChannel = x;
        s.yChannel = y;
        s.coordinatesFrom = std::string("class ") + cls;
        return true;
    }
    // Earlier pairs win, and both names must come from the same pair: X beside NORTHING alone is
    // no match.
    static const char* const pairs[][2] = {{"X", "Y"},        {"EASTING", "NORTHING"}, {"EAST", "NORTH"},
                                           {"LONGITUDE", "LATITUDE"}, {"LON", "LAT"},  {"LONG", "LAT"}};
    for (const auto& p : pairs) {
        const int x = ChannelNamed(ch, p[0]), y = ChannelNamed(ch, p[1]);
        if (x >= 0 && y >= 0) {
            s.xChannel = x;
            s.yChannel = y;
            s.coordinatesFrom = "names";
            return true;
        }
    }
    return true;
}

// A CRS from a name in PROJ's database, as GDAL 3.6's user input does not
// look names up. Only an exact name counts; EPSG's entry is preferred.
OGRSpatialReference* CrsFromName(const std::string& name) {
    // A PROJ context for this one call. The list and the objects taken from it are destroyed
    // before the context is.
    PJ_CONTEXT* ctx = proj_context_create();
    if (ctx == nullptr) return nullptr;
    // the database GDAL itself uses, wherever it was told to look
    char** paths = OSRGetPROJSearchPaths();
    if (paths != nullptr && CSLCount(paths) > 0) proj_context_set_search_paths(ctx, CSLCount(paths), paths);
    CSLDestroy(paths);
    const PJ_TYPE types[] = {PJ_TYPE_PROJECTED_CRS, PJ_TYPE_GEOGRAPHIC_2D_CRS, PJ_TYPE_GEOGRAPHIC_3D_CRS,
                             PJ_TYPE_COMPOUND_CRS, PJ_TYPE_GEOCENTRIC_CRS};
    // The two zeros ask for no approximate matches and no limit on the number of results.
    PJ_OBJ_LIST* list = proj_create_from_name(ctx, nullptr, name.c_str(), types, sizeof types / sizeof types[0], 0, 0,
                                              nullptr);
    std::string pick;
    if (list != nullptr) {
        const int n = proj_list_get_count(list);
        for (int i = 0; i < n; ++i) {
            PJ* obj = proj_list_get(ctx, list, i);
            if (obj == nullptr) continue;
            const char* got = proj_get_name(obj);
            const char* auth = proj_get_id_auth_name(obj, 0);
            const char* code = proj_get_id_code(obj, 0);
            // The name is compared once more, ignoring case, because the CRS is taken on the
            // strength of its name alone. The strings belong to obj, so the id is copied before
            // obj is destroyed.
            if (got != nullptr && auth != nullptr && code != nullptr && EQUAL(got, name.c_str())) {
                const std::string id = std::string(auth) + ":" + code;
                // The first match is kept until an EPSG one replaces it, and the loop then stops.
                // Matches from another authority followed by EPSG's thus end with EPSG's,
                // whichever order the list has.
                if (pick.empty() || EQUAL(auth, "EPSG")) pick = id;
            }
            proj_destroy(obj);
            if (!pick.empty() && STARTS_WITH_CI(pick.c_str(), "EPSG:")) break;
        }
        proj_list_destroy(list);
    }
    proj_context_destroy(ctx);
    if (pick.empty()) return nullptr;
    OGRSpatialReference* srs = new OGRSpatialReference();
    // Coordinates are handed over as x then y, so longitude or easting must come first even where
    // the authority defines latitude first.
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs->SetFromUserInput(pick.c_str()) != OGRERR_NONE) {
        srs->Release();
        return nullptr;
    }
    return srs;
}

// GDAL's own reading of the text comes first, and only then the lookup by name. The caller owns
// the reference it gets; in a Survey the destructor releases it. Null means neither way worked,
// and the caller decides whether that is an error.
OGRSpatialReference* CrsFromText(const std::string& text) {
    if (text.empty()) return nullptr;
    {
        CPLErrorStateBackuper quiet;
        CPLPushErrorHandler(CPLQuietErrorHandler);
        OGRSpatialReference* srs = new OGRSpatialReference();
        srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // The limitations keep GDAL from treating the text as a file to open or an address to
        // fetch, as it may come straight from the survey file.
        const OGRErr err = srs->SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS);
        CPLPopErrorHandler();
        if (err == OGRERR_NONE) return srs;
        srs->Release();
    }
    return CrsFromName(text);
}

// The option is binding: a CRS that cannot be resolved fails the open. The file's own text is not,
// and a failure there gives a warning and layers without a CRS.
bool FindCrs(Survey& s, const char* crsOption) {
    if (crsOption != nullptr) {
        s.crsText = crsOption;
        s.srs = CrsFromText(crsOption);
        if (s.srs == nullptr) {
            CPLError(CE_Failure, CPLE_IllegalArg, "GBN: the CRS open option '%s' names no CRS GDAL or PROJ knows",
                     crsOption);
            return false;
        }
        return true;
    }
    const auto& ch = s.file.channels();
    std::vector<int> order;
    // The coordinate channels are asked first, as their CRS is the one that applies to the points.
    // They come up again in the full list, which does no harm: a channel that had a name has
    // already ended the loop.
    if (s.xChannel >= 0) order = {s.xChannel, s.yChannel};
    for (size_t c = 0; c < ch.size(); ++c) order.push_back(static_cast<int>(c));
    for (int c : order) {
        const Channel& k = ch[static_cast<size_t>(c)];
        std::string name = Trimmed(k.Attribute(5));
        if (name.empty()) continue;
        // Kept even when it cannot be resolved, so that the text can still be shown. The first
        // channel with a name decides, and later channels are not tried after it.
        s.crsText = name;
        s.srs = CrsFromText(name);
        // the projection's own name, when it is a CRS's, says as much
        if (s.srs == nullptr) s.srs = CrsFromName(Trimmed(k.Attribute(7)));
        if (s.srs == nullptr) {
            CPLError(CE_Warning, CPLE_AppDefined,
                     "GBN: the CRS '%s' of the file is not one PROJ knows by name; the layers have no CRS, and the text is "
                     "kept in their metadata (GBN_PJ_NAME). Give one with -oo CRS=...",
                     name.c_str());
        }
        return true;
    }
    return true;
}

// The length is tested before the compare, so a file shorter than the signature is turned down
// without reading past its header.
int Identify(GDALOpenInfo* info) {
    return info->nHeaderBytes >= GBN_SIGNATURE_BYTES && info->pabyHeader != nullptr &&
           std::memcmp(info->pabyHeader, GBN_SIGNATURE, GBN_SIGNATURE_BYTES) == 0;
}

// The catch keeps a failed allocation from passing through GDAL as an exception. Until release()
// the unique_ptr owns the dataset, so a failed Open also frees the survey and closes its handle.
GDALDataset* OpenDataset(GDALOpenInfo* info) try {
    // Null without an error tells GDAL that the file is not this driver's, so that it can try
    // others. The refusals below do raise one, since the file was recognised.
    if (!Identify(info)) return nullptr;
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "GBN: files are opened read-only; write a new one with ogr2ogr -f GBN");
        return nullptr;
    }
    std::unique_ptr<Dataset> ds(new Dataset());
    if (!ds->Open(info)) return nullptr;
    return ds.release();
} catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory");
    return nullptr;
}

GDALDataset* CreateDataset(const char* name, int xSize, int ySize, int bands, GDALDataType, char** options) try {
    // GDAL's create call is shared with raster formats; a vector dataset is asked for with all
    // three numbers at zero.
    if (bands != 0 || xSize != 0 || ySize != 0) {
        CPLError(CE_Failure, CPLE_NotSupported, "GBN: a vector format; it holds no raster");
        return nullptr;
    }
    std::unique_ptr<Dataset> ds(new Dataset());
    if (!ds->StartWriting(name, options)) return nullptr;
    return ds.release();
} catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory");
    return nullptr;
}

}  // namespace

Dataset::~Dataset() {
    // The output is written here, while the layers still exist. Virtual calls in a destructor stop
    // at this class, and the qualified name says so.
    Dataset::FlushCache(true);
}

bool Dataset::Open(GDALOpenInfo* info) {
    // the handle GDAL opened to identify the file is taken over: over a
    // network that saves opening it again
    VSILFILE* fp = info->fpL;
    // Cleared so that GDALOpenInfo does not close the handle as well; it now belongs to this
    // dataset.
    info->fpL = nullptr;
    if (fp == nullptr) fp = VSIFOpenL(info->pszFilename, "rb");
    if (fp == nullptr) {
        CPLError(CE_Failure, CPLE_OpenFailed, "GBN: cannot open %s", info->pszFilename);
        return false;
    }
    m_survey = std::make_shared<Survey>();
    Survey& s = *m_survey;
    // From here the source closes the handle, so the returns below need no cleanup of their own.
    s.source.reset(new VsiSource(fp));
    Error e;
    gbn::core::OpenOptions opts;
    opts.maxWalkers = 1;
    if (!s.file.ReadHead(*s.source, e) || !s.file.ReadRecordFormat(e)) {
        s.Raise(e);
        return false;
    }
    if (!s.file.IndexLines(e, opts)) {
        // a cut or damaged file: the lines before the fault are whole and
        // readable, so list them and say why the rest is missing
        if (e.code == gbn::core::ERR_NO_MEMORY || s.file.lines().empty()) {
            s.Raise(e);
            return false;
        }
        // Opening goes on after this error, with the lines indexed so far.
        s.fault = s.Raise(e);  // and again at the end of each pass
    }
    // After a fault this is the number of lines indexed before it. LineBoxes and LineOfRow take it
    // as their bound.
    s.lineCount = s.file.lines().size();
    const char* arrays = CSLFetchNameValueDef(info->papszOpenOptions, "ARRAYS", "LIST");
    if (EQUAL(arrays, "SPLIT")) {
        s.splitArrays = true;
    } else if (!EQUAL(arrays, "LIST")) {
        CPLError(CE_Failure, CPLE_IllegalArg, "GBN: ARRAYS=%s: LIST or SPLIT", arrays);
        return false;
    }
    const char* features = CSLFetchNameValueDef(info->papszOpenOptions, "FEATURES", "FID");
    if (EQUAL(features, "SAMPLE")) {
        s.perSample = true;
    } else if (!EQUAL(features, "FID")) {
        CPLError(CE_Failure, CPLE_IllegalArg, "GBN: FEATURES=%s: FID or SAMPLE", features);
        return false;
    }
    if (!FindCoordinates(s, CSLFetchNameValue(info->papszOpenOptions, "X"),
                         CSLFetchNameValue(info->papszOpenOptions, "Y")))
        return false;
    // Must follow FindCoordinates, because it starts with the coordinate channels found there.
    if (!FindCrs(s, CSLFetchNameValue(info->papszOpenOptions, "CRS"))) return false;
    SetDescription(info->pszFilename);
    // Layer 0 is the points and layer 1 the lines. Both share the survey, so boxes worked out for
    // one serve the other.
    m_layers.emplace_back(NewPointsLayer(this, m_survey));
    m_layers.emplace_back(NewLinesLayer(this, m_survey));
    const gbn::core::File& f = s.file;
    SetMetadataItem("DATE", f.Date().c_str());
    SetMetadataItem("TIME", f.Time().c_str());
    SetMetadataItem("DATABASE", f.Database().c_str());
    return true;
}

OGRLayer* Dataset::GetLayer(int i) {
    if (i < 0 || i >= GetLayerCount()) return nullptr;
    return m_layers[static_cast<size_t>(i)].get();
}

int Dataset::TestCapability(const char* cap) {
    // a second layer is refused in ICreateLayer, which then makes no file at all
    if (EQUAL(cap, ODsCCreateLayer)) return m_writing;
    return FALSE;
}

// The bytes read so far, for tests that a filter skips lines unread.
const char* Dataset::GetMetadataItem(const char* name, const char* domain) {
    // A dataset opened for writing has no survey, hence the last test.
    if (domain != nullptr && EQUAL(domain, "GBN_IO") && name != nullptr && EQUAL(name, "BYTES_READ") && m_survey) {
        // The caller gets a bare pointer, so the text lives in a member. It holds until the next
        // request for this item.
        m_ioBytes = std::to_string(m_survey->source->bytes());
        return m_ioBytes.c_str();
    }
    return GDALDataset::GetMetadataItem(name, domain);
}

bool Dataset::StartWriting(const char* name, char** /*options*/) {
    // the file itself is made at the close; a folder that is not there fails now
    const std::string dir = CPLGetDirname(name);
    VSIStatBufL st;
    // A bare file name such as out.gbn has "." as its folder, so it passes wherever the current
    // folder exists.
    if (VSIStatL(dir.c_str(), &st) != 0 || !VSI_ISDIR(st.st_mode)) {
        CPLError(CE_Failure, CPLE_OpenFailed, "GBN: cannot create %s: there is no folder %s", name, dir.c_str());
        return false;
    }
    m_writing = true;
    m_path = name;
    SetDescription(name);
    return true;
}

OGRLayer* Dataset::ICreateLayer(const char* name, OGRSpatialReference* srs, OGRwkbGeometryType type, char** options) try {
    if (!m_writing) {
        CPLError(CE_Failure, CPLE_NotSupported, "GBN: the file is open for reading");
        return nullptr;
    }
    if (!m_layers.empty()) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "GBN: a GBN file holds one layer of points; %s is the second (name the one layer to copy); no file is made",
                 name != nullptr ? name : "");
        // The first layer stays in m_layers, so the close still reaches FinishWriteLayer; the mark
        // set here is what stops it from making a file.
        AbandonWriteLayer(m_layers[0].get());
        return nullptr;
    }
    std::unique_ptr<OGRLayer> layer(NewWriteLayer(this, m_path, name, srs, type, options));
    if (!layer) return nullptr;
    // Ownership passes only once the vector has room; if growing it fails, the unique_ptr still
    // frees the layer.
    m_layers.push_back(std::move(layer));
    return m_layers.back().get();
} catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory");
    return nullptr;
}

// The file is written when the dataset closes; a failure is raised as an
// error and leaves no file.
void Dataset::FlushCache(bool atClosing) {
    GDALDataset::FlushCache(atClosing);
    // A flush in mid-work writes nothing, because the layer is written whole. The flag is cleared
    // first, so that an explicit close followed by the destructor does not write twice.
    if (m_writing && atClosing) {
        m_writing = false;
        if (!m_layers.empty())
            FinishWriteLayer(m_layers[0].get());
        else
            CPLError(CE_Failure, CPLE_AppDefined, "GBN: %s: no layer was written; no file made", m_path.c_str());
    }
}

}  // namespace gbnogr

// The names GDAL looks up in a plug-in; nothing else is exported.
#define GBN_EXPORT __attribute__((visibility("default")))
extern "C" GBN_EXPORT void GDALRegister_GBN();
extern "C" GBN_EXPORT void RegisterOGRGBN();

void GDALRegister_GBN() {
    // A plug-in built for another GDAL version than the running one is not registered, as the C++
    // classes may not match.
    if (!GDAL_CHECK_VERSION("GBN")) return;
    // Both exported names end up here, so a second call must find the driver and leave it alone.
    if (GDALGetDriverByName("GBN") != nullptr) return;
    GDALDriver* driver = new GDALDriver();
    driver->SetDescription("GBN");
    driver->SetMetadataItem(GDAL_DCAP_VECTOR, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "GBN airborne survey line data");
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "gbn");
    driver->SetMetadataItem(GDAL_DMD_HELPTOPIC, "docs/gis.md");
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
    driver->SetMetadataItem(GDAL_DCAP_CREATE, "YES");
    driver->SetMetadataItem(GDAL_DCAP_CREATE_FIELD, "YES");
    driver->SetMetadataItem(GDAL_DMD_CREATIONFIELDDATATYPES, "Integer Integer64 Real IntegerList RealList String Date DateTime");
    driver->SetMetadataItem(GDAL_DMD_CREATIONFIELDDATASUBTYPES, "Boolean Int16 Float32");
    driver->SetMetadataItem(GDAL_DMD_SUPPORTED_SQL_DIALECTS, "OGRSQL SQLITE");
    // The names and values must agree with what Dataset::Open fetches. GDAL checks a user's
    // options against this list and warns about unknown ones.
    driver->SetMetadataItem(
        GDAL_DMD_OPENOPTIONLIST,
        "<OpenOptionList>"
        "  <Option name='X' type='string' description='channel of the x coordinate'/>"
        "  <Option name='Y' type='string' description='channel of the y coordinate'/>"
        "  <Option name='CRS' type='string' description='the CRS, as any input OGRSpatialReference takes'/>"
        "  <Option name='FEATURES' type='string-select' default='FID' description='points: a feature per fid, or "
        "per sample where channels hold several samples per fid'>"
        "    <Value>FID</Value><Value>SAMPLE</Value>"
        "  </Option>"
        "  <Option name='ARRAYS' type='string-select' default='LIST' description='array channels as list fields or "
        "one field per value'>"
        "    <Value>LIST</Value><Value>SPLIT</Value>"
        "  </Option>"
        "</OpenOptionList>");
    // GDAL checks layer options against this list as well; ICreateLayer passes them on unchanged
    // to NewWriteLayer.
    driver->SetMetadataItem(
        GDAL_DS_LAYER_CREATIONOPTIONLIST,
        "<LayerCreationOptionList>"
        "  <Option name='LINE' type='string' description='field of the line numbers (default: line, line_no, lineno, "
        "line_number)'/>"
        "  <Option name='LINE_TYPE' type='string' description='field of the line types (default: line_type)'/>"
        "  <Option name='FLIGHT' type='string' description='field of the flight numbers (default: flight)'/>"
        "  <Option name='FID' type='string' description='field of the fiducials (default: fiducial; else rows "
        "numbered per line from 0)'/>"
        "  <Option name='DATE' type='string' description='field of the flight dates (default: date)'/>"
        "  <Option name='LOSSY' type='boolean' default='NO' description='write what GBN cannot hold as it is, "
        "changed, saying what on stderr'/>"
        "</LayerCreationOptionList>");
    driver->pfnIdentify = gbnogr::Identify;
    driver->pfnOpen = gbnogr::OpenDataset;
    driver->pfnCreate = gbnogr::CreateDataset;
    // The manager owns the driver from here on, so it is not deleted in this function.
    GetGDALDriverManager()->RegisterDriver(driver);
}

void RegisterOGRGBN() {
    GDALRegister_GBN();
}
