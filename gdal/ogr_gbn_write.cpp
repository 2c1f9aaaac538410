// Writing: features of one point layer, in any order of lines, spooled in
// bounded memory, then written line by line through the core writer into a
// temporary beside the output, renamed only when whole. What GBN cannot
// hold is refused before any byte is written, unless LOSSY=YES.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "cpl_conv.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "gbn/core/class_table.h"
#include "gbn/core/codec.h"
#include "gbn/core/format.h"
#include "gbn/core/le.h"
#include "gbn/core/writer.h"
#include "ogr_gbn.h"

namespace gbnogr {

namespace {

using namespace gbn::core;

// The magnitude past which Append refuses a 64-bit integer, or, under LOSSY, counts it in
// m_rounded and stores the nearest double.
const double EXACT_LIMIT = 9007199254740992.0;  // 2^53: every integer up to it is a double
// Caps the width that Append takes from the first list of a list field. Under LOSSY a first list
// of 40000 values gives a channel of 32767, and the rest of that list is cut.
const int MAX_VALUES = 32767;                    // per fid: the host keeps widths in 16 bits

const char* const LINE_NAMES[] = {"line", "line_no", "lineno", "line_number", "linenumber", "line_num", nullptr};
const char* const TYPE_NAMES[] = {"line_type", "linetype", nullptr};
const char* const FLIGHT_NAMES[] = {"flight", "flight_no", "flightno", "flight_number", nullptr};
const char* const DATE_NAMES[] = {"date", "flight_date", nullptr};
const char* const FID_NAMES[] = {"fiducial", nullptr};

// The order is shared: ROLE_OPTIONS, ROLE_NAMES, m_roleOption and m_role are indexed by these
// values, so a role added here needs an entry in each, and one more -1 in the initializer of
// m_role. R_ROLES is the count. The order also decides which role picks first when fields are
// matched by name.
enum Role { R_LINE, R_TYPE, R_FLIGHT, R_DATE, R_FID, R_ROLES };
const char* const ROLE_OPTIONS[R_ROLES] = {"LINE", "LINE_TYPE", "FLIGHT", "DATE", "FID"};
const char* const* const ROLE_NAMES[R_ROLES] = {LINE_NAMES, TYPE_NAMES, FLIGHT_NAMES, DATE_NAMES, FID_NAMES};

// Hands the core writer's bytes to a VSI file. It does not own the handle: Finish opens the file,
// and closes it itself so that it can check the result of the close.
class VsiSink final : public ByteSink {
public:
    explicit VsiSink(VSILFILE* fp) : m_fp(fp) {}
    // Elements of size 1 make the return value a byte count, so a short write shows as failure. An
    // empty write succeeds without touching the file.
    bool Write(const void* data, size_t count) override { return count == 0 || VSIFWriteL(data, 1, count, m_fp) == count; }

private:
    VSILFILE* m_fp;
};

// A channel as spooled: one or more values per row, and what they turned out to hold.
struct Slot {
    std::string name;  // as stored, GBK
    // Values per row. A list starts at 0, meaning not known yet, and Append sets it from the first
    // feature. From then on it must not change, since EachValue works out spool offsets from it.
    int width = 1;
    int field = -1;  // first OGR field; -1 for a coordinate
    int fields = 1;  // fields of a split array (NAME[0], NAME[1], ...)
    bool list = false;
    bool integer = false;  // from an integer field
    OGRFieldSubType subtype = OFSTNone;
    // A NaN in a real field sets it too. For an integer field it rules out the integer types,
    // which have no NaN, and leaves float64.
    bool nulls = false;  // a null or a padded value was seen: stored as NaN
    // Range of the values that are not NaN, gathered by Put. Finish picks the integer type from
    // it; with nothing but NaN seen it stays at infinity.
    double min = INFINITY, max = -INFINITY;
    std::string label, units, className;
    // the written type
    int hostType = HOST_FLOAT64;
    // False for a coordinate whose twin field held the same values throughout. The slot is still
    // spooled and still counts in the offsets; it just makes no channel.
    bool written = true;
};

// One block of rows of one line. Inside it the slots follow each other, each with all its rows,
// and the fiducials come last. Two rows of X, Y and an array of 3 take bytes 0-15, 16-31 and
// 32-79, with the fiducials from 80.
struct Piece {
    vsi_l_offset offset;  // in the spool; of the values in memory when `inMemory`
    int64_t rows;
};

// One line of the output, keyed by number and type. Its rows are the pieces in order and then what
// is still in memory; that sequence is the order in which the features came.
struct SpoolLine {
    int32_t number = 0, lineType = 0, flight = 1, date = 0;
    // Without a fiducial field this stays 0, so the rows are numbered from 0 up.
    int32_t startFid = 0;  // the lowest
    int32_t endFid = 0, lastFid = 0;
    // Means something only when the layer has a fiducial field. Without one the fid is 0 for each
    // row and this turns false at the second, so whoever reads it tests m_role[R_FID] first.
    bool ordered = true;  // its fiducials came in order
    int64_t rows = 0;
    std::vector<Piece> pieces;  // in the spool, in order
    // by slot, then the fiducials given (when a field holds them): the rows not yet spooled
    std::vector<std::vector<double>> memory;
    int64_t memoryRows = 0;
};

class WriteLayer;

// The lines, for the core writer, from the spool.
class SpoolSource final : public LineSource {
public:
    // Both arguments are kept as references: the layer with its spool, and the list of written
    // slots, must outlive this object. Finish holds them on its stack frame or in itself for the
    // whole write.
    SpoolSource(WriteLayer& layer, const std::vector<int>& slots) : m_layer(layer), m_slots(slots) {}
    Next NextLine(WriterLine& line) override;
    bool ReadValues(int channel, const WriterLine& line, void* out, size_t bytes) override;

private:
    WriteLayer& m_layer;
    const std::vector<int>& m_slots;  // by written channel
    // Index of the line NextLine hands out next. The current line, which ReadValues serves, is
    // therefore m_next - 1, and ReadValues needs a successful NextLine before it.
    size_t m_next = 0;
    std::vector<double> m_buffer;
    std::vector<int32_t> m_pos;  // of the line's rows, when its fiducials came out of order
};

// The layer takes its fields first, then features. The first feature runs Plan, which fixes roles
// and channels; Append adds each feature to its line's columns in memory, and Spill moves them to
// the spool when they pass the limit. Finish then chooses the types, writes through SpoolSource,
// reads the result back and renames it. Any failure sets m_failed for good, after which neither a
// feature nor Finish gets through.
class WriteLayer final : public OGRLayer {
public:
    WriteLayer(GDALDataset* ds, const std::string& path, const char* name, const OGRSpatialReference* srs,
               OGRwkbGeometryType type, char** options)
        : m_ds(ds), m_path(path), m_defn(new OGRFeatureDefn(name)) {
        SetDescription(name);
        // The layer holds one reference to its definition and gives it back in the destructor, so
        // a feature that still refers to the definition can outlive the layer.
        m_defn->Reference();
        m_defn->SetGeomType(type);
        if (srs != nullptr) {
            // A clone, because the axis mapping is changed on the next line and the caller's
            // object must keep its own. The traditional order puts longitude or easting in x,
            // whatever order the CRS authority defines.
            m_srs = srs->Clone();
            m_srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            m_defn->GetGeomFieldDefn(0)->SetSpatialRef(m_srs);
        }
        m_lossy = CPLFetchBool(options, "LOSSY", false);
        for (int r = 0; r < R_ROLES; ++r) {
            const char* v = CSLFetchNameValue(options, ROLE_OPTIONS[r]);
            if (v != nullptr) m_roleOption[r] = v;
        }
        const char* limit = CPLGetConfigOption("GBN_SPOOL_BYTES", nullptr);
        // At least 1, so a limit of 0 or a negative one spills after each feature instead of being
        // an impossible bound.
        if (limit != nullptr) m_memoryLimit = std::max<int64_t>(1, CPLAtoGIntBig(limit));
    }
    // Removes the spool but writes no output: a layer destroyed without Finish leaves no result at
    // m_path.
    ~WriteLayer() override {
        Discard();
        m_defn->Release();
        if (m_srs != nullptr) m_srs->Release();
    }

    OGRFeatureDefn* GetLayerDefn() override { return m_defn; }
    GDALDataset* GetDataset() override { return m_ds; }
    void ResetReading() override {}
    OGRFeature* GetNextFeature() override { return nullptr; }
    int TestCapability(const char* cap) override {
        if (EQUAL(cap, OLCSequentialWrite) || EQUAL(cap, OLCStringsAsUTF8)) return TRUE;
        // Withdrawn once the channels are planned, in step with the test in CreateField.
        if (EQUAL(cap, OLCCreateField)) return !m_planned;
        return FALSE;
    }

    OGRErr CreateField(OGRFieldDefn* field, int) override {
        // Refuse also sets m_failed, so a field turned down here ends the layer: later features
        // and Finish fail as well, instead of producing a file that lacks the field.
        if (m_planned) return Refuse("GBN: field %s: fields are all created before the first feature", field->GetNameRef());
        if (m_defn->GetFieldIndex(field->GetNameRef()) >= 0)
            return Refuse("GBN: field %s: the layer has a field of that name", field->GetNameRef());
        m_defn->AddFieldDefn(field);
        return OGRERR_NONE;
    }

    OGRErr ICreateFeature(OGRFeature* f) override try {
        // Later features fail quietly after the first error, which has already been reported. That
        // also keeps a half-appended row harmless: Append may stop with some columns one value
        // longer than others, and nothing reads them afterwards.
        if (m_failed) return OGRERR_FAILURE;
        if (!m_planned && !Plan()) return Fail();
        if (!Append(f)) return Fail();
        return OGRERR_NONE;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory");
        return Fail();
    }

    bool Finish();
    void Abandon() { Fail(); }
    // May be called any number of times: the handle is cleared first time round, and a spool that
    // was never opened is left alone. It must not run while lines with pieces still have to be
    // read.
    void Discard() {
        if (m_spool != nullptr) {
            VSIFCloseL(m_spool);
            m_spool = nullptr;
            VSIUnlink(m_spoolPath.c_str());
        }
    }

private:
    friend class SpoolSource;

    // The format is argument 2 for the attribute because the hidden `this` counts as argument 1.
    OGRErr Refuse(const char* format, ...) CPL_PRINT_FUNC_FORMAT(2, 3) {
        va_list args;
        va_start(args, format);
        CPLErrorV(CE_Failure, CPLE_NotSupported, format, args);
        va_end(args);
        return Fail();
    }
    OGRErr Fail() {
        m_failed = true;
        Discard();
        return OGRERR_FAILURE;
    }

    // The key fields by the options, else by the usual names; then what
    // the other fields are: numbers become channels, anything else is refused.
    bool AssignRoles() {
        // Options are settled before the usual names, so that a field given by option is taken and
        // cannot be matched again by name. With LINE=flight the field flight is the line number,
        // and the flight role has to find another field or stay at -1.
        const int n = m_defn->GetFieldCount();
        for (int r = 0; r < R_ROLES; ++r) {
            if (!m_roleOption[r].empty()) {
                // A missing field is an error for the other roles, but for FID the role just stays
                // at -1, and the search by name below may still find a field called fiducial.
                m_role[r] = m_defn->GetFieldIndex(m_roleOption[r].c_str());
                // ogr2ogr passes FID=<the source's FID column> by itself, which is no field here
                if (m_role[r] >= 0 || r == R_FID) continue;
                CPLError(CE_Failure, CPLE_IllegalArg, "GBN: %s=%s: the layer has no field of that name",
                         ROLE_OPTIONS[r], m_roleOption[r].c_str());
                return false;
            }
        }
        for (int r = 0; r < R_ROLES; ++r) {
            if (m_role[r] >= 0) continue;
            // The layer's field order wins, not the order of the name list: with fields lineno and
            // line, in that order, lineno becomes the line number. The comparison ignores case.
            for (int i = 0; i < n && m_role[r] < 0; ++i) {
                bool taken = false;
                for (int q = 0; q < R_ROLES; ++q) taken = taken || m_role[q] == i;
                for (const char* const* name = ROLE_NAMES[r]; !taken && *name != nullptr; ++name)
                    if (EQUAL(m_defn->GetFieldDefn(i)->GetNameRef(), *name)) m_role[r] = i;
            }
        }
        if (m_role[R_LINE] < 0) {
            CPLError(CE_Failure, CPLE_NotSupported,
                     "GBN: the layer has no field of line numbers (line, line_no, ...); name it with -lco LINE=FIELD");
            return false;
        }
        for (int i = 0; i < n; ++i) {
            const OGRFieldDefn* fd = m_defn->GetFieldDefn(i);
            const OGRFieldType t = fd->GetType();
            int role = -1;
            for (int r = 0; r < R_ROLES; ++r)
                if (m_role[r] == i) role = r;
            const bool number = t == OFTInteger || t == OFTInteger64 || t == OFTReal;
            if (role >= 0) {
                // Text is let through for a key because Number parses it feature by feature;
                // whether it holds a whole number is known only then. Date types are accepted for
                // the date alone.
                const bool text = t == OFTString || (role == R_DATE && (t == OFTDate || t == OFTDateTime));
                if (number || text) continue;
                CPLError(CE_Failure, CPLE_NotSupported, "GBN: field %s, the %s, is of type %s; it needs a number",
                         fd->GetNameRef(), ROLE_OPTIONS[role], OGRFieldDefn::GetFieldTypeName(t));
                return false;
            }
            // Lists of 64-bit integers are not among the accepted types, so they go the way of
            // strings: refused, or left out under LOSSY.
            if (number || t == OFTIntegerList || t == OFTRealList) continue;
            if (!m_lossy) {
                CPLError(CE_Failure, CPLE_NotSupported,
                         "GBN: field %s is of type %s, which GBN cannot hold (its channels hold numbers and lists of "
                         "them); -lco LOSSY=YES leaves it out",
                         fd->GetNameRef(), OGRFieldDefn::GetFieldTypeName(t));
                return false;
            }
            CPLError(CE_Warning, CPLE_AppDefined, "GBN: field %s (%s) is left out: GBN holds numbers only",
                     fd->GetNameRef(), OGRFieldDefn::GetFieldTypeName(t));
            m_dropped.insert(i);
        }
        return true;
    }

    // A name GBN keeps as it is: GBK bytes, no blanks, at most 31 of them.
    bool StoredName(const std::string& utf8, std::string& out) {
        // Recoding to GBK and back shows whether a name survives: only when the result equals the
        // input is it taken as encodable. The recoder's own complaints are silenced and the
        // earlier error state is restored on return, since the outcome is reported below in the
        // layer's words.
        CPLErrorStateBackuper quiet;
        CPLPushErrorHandler(CPLQuietErrorHandler);
        char* gbk = CPLRecode(utf8.c_str(), CPL_ENC_UTF8, "CP936");
        char* back = gbk != nullptr ? CPLRecode(gbk, "CP936", CPL_ENC_UTF8) : nullptr;
        CPLPopErrorHandler();
        const bool encodes = gbk != nullptr && back != nullptr && utf8 == back;
        out = gbk != nullptr ? gbk : "";
        CPLFree(gbk);
        CPLFree(back);
        const bool blanks = out.find_first_of(" \t") != std::string::npos;
        // The limit is in GBK bytes, not characters: 15 Chinese characters take 30 bytes and fit,
        // 16 take 32 and do not. Names are compared by exact bytes, case included, and an accepted
        // one is entered in m_names so that no later field gets it.
        if (encodes && !blanks && !out.empty() && out.size() <= 31 && m_names.count(out) == 0) {
            m_names.insert(out);
            return true;
        }
        const char* why = !encodes ? "has characters GBK cannot encode" : blanks ? "holds blanks, which GBN readers remove"
                          : out.empty()                                ? "is empty"
                          : out.size() > 31                            ? "is longer than the 31 bytes GBN readers keep"
                                                                       : "is taken by another channel";
        if (!m_lossy) {
            CPLError(CE_Failure, CPLE_NotSupported, "GBN: the name of field %s %s; -lco LOSSY=YES stores it changed",
                     utf8.c_str(), why);
            return false;
        }
        std::string clean;
        // Drops the blanks and cuts at a character boundary. After 30 ASCII bytes a two-byte pair
        // would make 32, so the name ends at 30. A name that does not encode is not salvaged: it
        // stays empty here and gets the CH base below.
        if (encodes) {
            for (size_t i = 0; i < out.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(out[i]);
                if (c == ' ' || c == '\t') continue;
                const size_t n = c >= 0x81 && i + 1 < out.size() ? 2 : 1;  // a GBK pair stays whole
                if (clean.size() + n > 31) break;
                clean.append(out, i, n);
                i += n - 1;
            }
        }
        if (clean.empty() || m_names.count(clean) != 0) {
            const std::string base = clean.empty() ? "CH" : clean.substr(0, 24);
            // The loop condition does the work: it builds the name and tests it, until one is
            // free. With three slots planned, a name with nothing left becomes CH_4, or CH_5 if
            // that is taken.
            for (int k = static_cast<int>(m_slots.size()) + 1; m_names.count(clean = base + "_" + std::to_string(k)); ++k) {
            }
        }
        CPLError(CE_Warning, CPLE_AppDefined, "GBN: field %s %s; stored as %s", utf8.c_str(), why, clean.c_str());
        out = clean;
        m_names.insert(out);
        return true;
    }

    // The channels, fixed by the first feature.
    bool Plan() {
        // Set before anything can fail, so the plan is tried once and CreateField is closed from
        // here on. An unknown geometry type passes as points; Append then checks each feature's
        // geometry.
        m_planned = true;
        if (!AssignRoles()) return false;
        const OGRwkbGeometryType g = wkbFlatten(m_defn->GetGeomType());
        if (g != wkbNone && g != wkbPoint && g != wkbUnknown) {
            CPLError(CE_Failure, CPLE_NotSupported, "GBN: the layer holds %s geometries; GBN holds points",
                     OGRGeometryTypeToName(m_defn->GetGeomType()));
            return false;
        }
        if (g != wkbNone) {
            m_hasZ = OGR_GT_HasZ(m_defn->GetGeomType()) != 0;
            // The coordinates must come first: elsewhere slot 0 is X, 1 is Y and 2 is Z when its
            // field is -1. Their names are not entered in m_names here, so a field called X keeps
            // its name and is paired with the coordinate below instead of being refused as taken.
            const char* axes[] = {"X", "Y", "Z"};
            for (int k = 0; k < (m_hasZ ? 3 : 2); ++k) {
                Slot s;
                s.name = axes[k];
                m_slots.push_back(s);
            }
        }
        const int n = m_defn->GetFieldCount();
        for (int i = 0; i < n; ++i) {
            bool key = false;
            for (int r = 0; r < R_ROLES; ++r) key = key || m_role[r] == i;
            if (key || m_dropped.count(i) != 0) continue;
            const OGRFieldDefn* fd = m_defn->GetFieldDefn(i);
            Slot s;
            s.field = i;
            s.integer = fd->GetType() == OFTInteger || fd->GetType() == OFTInteger64 || fd->GetType() == OFTIntegerList;
            s.list = fd->GetType() == OFTIntegerList || fd->GetType() == OFTRealList;
            s.subtype = fd->GetSubType();
            // 0 marks a list whose width the first feature will set.
            s.width = s.list ? 0 : 1;
            std::string name = fd->GetNameRef();
            // NAME[0], NAME[1], ... of one type make one array channel
            const size_t open = name.size() > 3 ? name.rfind('[') : std::string::npos;
            if (!s.list && open != std::string::npos && name.compare(open, std::string::npos, "[0]") == 0) {
                const std::string base = name.substr(0, open);
                int k = 1;
                // Takes the following fields as long as type and index carry on. GAMMA[0],
                // GAMMA[1], GAMMA[2] become GAMMA with width 3. With V[0], V[1], V[3] the run ends
                // at two, and V[3] becomes a channel of its own. A lone V[0] keeps its full name.
                while (i + k < n) {
                    const OGRFieldDefn* next = m_defn->GetFieldDefn(i + k);
                    if (next->GetType() != fd->GetType() || base + "[" + std::to_string(k) + "]" != next->GetNameRef() ||
                        m_dropped.count(i + k) != 0)
                        break;
                    ++k;
                }
                if (k > 1) {
                    name = base;
                    s.width = s.fields = k;
                    // Passes over the fields just merged; the loop's own increment accounts for
                    // the first.
                    i += k - 1;
                }
            }
            if (!StoredName(name, s.name)) return false;
            // For a merged array this is the first field's alternative name. It goes before the
            // LABEL metadata item, which Describe uses only when the label is still empty.
            const char* alt = fd->GetAlternativeNameRef();
            s.label = alt != nullptr ? alt : "";
            // Looks up metadata by the UTF-8 field name, or the array's base name, and not by the
            // stored GBK name, which LOSSY may have changed.
            Describe(name, s);
            m_slots.push_back(s);
        }
        for (size_t k = 0; k < (m_hasZ ? 3u : 2u) && g != wkbNone; ++k) {
            // a field already named like a coordinate may be that coordinate;
            // whether it is, the values will tell
            for (size_t j = 0; j < m_slots.size(); ++j) {
                if (m_slots[j].field >= 0 && !m_slots[j].list && m_slots[j].width == 1 &&
                    EQUAL(m_slots[j].name.c_str(), m_slots[k].name.c_str())) {
                    m_twin[k] = static_cast<int>(j);
                    m_names.insert(m_slots[k].name);
                }
            }
        }
        // Both names derive from the output path, so the files lie in its directory and the final
        // rename stays within one directory.
        m_tmpPath = m_path + ".part";
        m_spoolPath = m_path + ".spool";
        return true;
    }

    void Describe(const std::string& name, Slot& s) {
        const char* v = GetMetadataItem((name + ".LABEL").c_str());
        if (v != nullptr && s.label.empty()) s.label = v;
        v = GetMetadataItem((name + ".UNITS").c_str());
        if (v != nullptr) s.units = v;
        v = GetMetadataItem((name + ".CLASS").c_str());
        if (v != nullptr) s.className = v;
    }

    bool Number(const OGRFeature* f, int field, int role, int64_t& out) {
        const OGRFieldDefn* fd = m_defn->GetFieldDefn(field);
        // An empty key is an error even under LOSSY, because there is no line to put the row in.
        // The date is the exception: Append asks for it only when it is set, and otherwise leaves
        // 0.
        if (!f->IsFieldSetAndNotNull(field)) {
            CPLError(CE_Failure, CPLE_AppDefined, "GBN: feature " CPL_FRMT_GIB ": the %s field %s is empty", f->GetFID(),
                     ROLE_OPTIONS[role], fd->GetNameRef());
            return false;
        }
        if (fd->GetType() == OFTDate || fd->GetType() == OFTDateTime) {
            int y = 0, m = 0, d = 0, h = 0, mi = 0, tz = 0;
            float s = 0;
            f->GetFieldAsDateTime(field, &y, &m, &d, &h, &mi, &s, &tz);
            // Dates become one decimal number: 5 March 2021 gives 2021 * 10000 + 3 * 100 + 5 =
            // 20210305.
            out = y * 10000LL + m * 100 + d;
            return true;
        }
        const char* text = f->GetFieldAsString(field);
        if (fd->GetType() == OFTString && role == R_DATE) {
            int y = 0, m = 0, d = 0;
            char a = 0, b = 0;
            // Accepts 2021-03-05 and 2021/3/5, with the same separator twice. Text such as
            // 20210305 yields just one number here and falls through to the whole-number parse
            // below, which gives the same result.
            if (std::sscanf(text, "%d%c%d%c%d", &y, &a, &m, &b, &d) == 5 && a == b && (a == '-' || a == '/')) {
                out = y * 10000LL + m * 100 + d;
                return true;
            }
        }
        if (fd->GetType() == OFTReal) {
            const double v = f->GetFieldAsDouble(field);
            // Whole values only: 12.0 passes, 12.5 does not, and NaN fails because it equals
            // nothing. The bound keeps the cast in range; Int32 makes the final check on 32 bits.
            if (v == std::floor(v) && std::fabs(v) < 4e9) {
                out = static_cast<int64_t>(v);
                return true;
            }
        } else {
            char* end = nullptr;
            errno = 0;
            const long long v = std::strtoll(text, &end, 10);
            // The entire text must be a number: an empty string leaves `end` at the start, "12a"
            // stops before its end, and an overflow sets errno, which is why errno is cleared
            // first.
            if (end != text && *end == 0 && errno == 0) {
                out = v;
                return true;
            }
        }
        if (role == R_LINE && m_lossy) {
            // a line named by text: numbered in the order the names come
            auto it = m_lineNames.find(text);
            if (it == m_lineNames.end()) {
                // The size is taken before the insertion, so the first name gets 1, the second 2,
                // and a name seen again gets its earlier number without another warning.
                it = m_lineNames.emplace(text, static_cast<int64_t>(m_lineNames.size()) + 1).first;
                CPLError(CE_Warning, CPLE_AppDefined, "GBN: line '%s' is stored as line " CPL_FRMT_GIB, text,
                         static_cast<GIntBig>(it->second));
            }
            out = it->second;
            return true;
        }
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: feature " CPL_FRMT_GIB ": the %s field %s holds '%s', not a whole number%s",
                 f->GetFID(), ROLE_OPTIONS[role], fd->GetNameRef(), text,
                 role == R_LINE ? "; -lco LOSSY=YES numbers lines named by text in turn" : "");
        return false;
    }

    bool Int32(const OGRFeature* f, int role, int64_t v) {
        if (v >= INT32_MIN && v <= INT32_MAX) return true;
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: feature " CPL_FRMT_GIB ": the %s " CPL_FRMT_GIB " does not fit 32 bits",
                 f->GetFID(), ROLE_OPTIONS[role], static_cast<GIntBig>(v));
        return false;
    }

    bool Append(OGRFeature* f);
    bool Put(Slot& s, double v, std::vector<double>& column) {
        // NaN is kept out of the range, since a comparison with it would say nothing, and is noted
        // as a null instead. The value goes into the column either way, so the rows of the slots
        // stay in step.
        if (std::isnan(v)) {
            s.nulls = true;
        } else {
            s.min = std::min(s.min, v);
            s.max = std::max(s.max, v);
        }
        column.push_back(v);
        return true;
    }
    bool Spill();
    template <typename Take>
    bool EachValue(const SpoolLine& l, int slot, std::vector<double>& buffer, Take take);
    // `pos`: each row's place, for a line whose fiducials came out of order
    bool ReadSlot(const SpoolLine& l, int slot, std::vector<double>& buffer, unsigned char* out, int hostType,
                  const int32_t* pos = nullptr);
    // The place of each row of line l by its fiducial; false (with the error raised) on a repeat.
    bool Places(const SpoolLine& l, std::vector<int32_t>& pos);
    std::string ReadsBack(File& file, const std::vector<int>& written);

    GDALDataset* m_ds;
    std::string m_path, m_tmpPath, m_spoolPath;
    OGRFeatureDefn* m_defn;
    OGRSpatialReference* m_srs = nullptr;
    bool m_lossy = false;
    std::string m_roleOption[R_ROLES];
    // Field index by role, -1 where the layer has no such field. Only the line number is required.
    int m_role[R_ROLES] = {-1, -1, -1, -1, -1};
    std::set<int> m_dropped;
    // The GBK names already given out, by exact bytes.
    std::set<std::string> m_names;
    std::map<std::string, int64_t> m_lineNames;
    // m_droppedZ and m_saidKeys make their warnings come once per layer instead of once per
    // feature.
    bool m_planned = false, m_failed = false, m_hasZ = false, m_droppedZ = false, m_saidKeys = false;
    // Order and count are fixed by Plan, as the spool layout depends on them. List widths follow
    // with the first feature; hostType, written and the GEOM_ names are settled in Finish.
    std::vector<Slot> m_slots;
    int m_twin[3] = {-1, -1, -1};      // the field slot that may hold coordinate k
    // Turns true at the first row where the two disagree and is not looked at again for that
    // coordinate.
    bool m_twinDiffers[3] = {false, false, false};
    // In the order in which the lines first appear, which is also their order in the file.
    // m_lineAt holds indexes, not pointers, because the vector moves its elements as it grows.
    std::vector<SpoolLine> m_lines;
    std::unordered_map<int64_t, size_t> m_lineAt;  // by number and type
    // An estimate of 8 bytes per value held, over all lines, ignoring spare vector capacity. Spill
    // sets it back to 0.
    int64_t m_memoryBytes = 0;
    int64_t m_memoryLimit = int64_t(64) << 20;
    VSILFILE* m_spool = nullptr;
    // Where the next block goes. It advances only after a write succeeds.
    vsi_l_offset m_spoolEnd = 0;
    // How many integers were rounded and how many lists were cut, so that Finish can warn once
    // with a total.
    int64_t m_rounded = 0, m_cut = 0;
};

bool WriteLayer::Append(OGRFeature* f) {
    int64_t number = 0, type = 0, flight = 1, date = 0, fid = 0;
    // The keys are read and checked before the row touches a line. A missing line type, flight or
    // date field leaves the defaults 0, 1 and 0.
    if (!Number(f, m_role[R_LINE], R_LINE, number) || !Int32(f, R_LINE, number)) return false;
    if (m_role[R_TYPE] >= 0 && (!Number(f, m_role[R_TYPE], R_TYPE, type) || !Int32(f, R_TYPE, type))) return false;
    if (m_role[R_FLIGHT] >= 0 && (!Number(f, m_role[R_FLIGHT], R_FLIGHT, flight) || !Int32(f, R_FLIGHT, flight)))
        return false;
    if (m_role[R_DATE] >= 0 && f->IsFieldSetAndNotNull(m_role[R_DATE]) &&
        (!Number(f, m_role[R_DATE], R_DATE, date) || !Int32(f, R_DATE, date)))
        return false;
    if (m_role[R_FID] >= 0 && (!Number(f, m_role[R_FID], R_FID, fid) || !Int32(f, R_FID, fid))) return false;

    // a line header cannot give these back: flight 0 reads as 9999, line type 1 as 0
    if ((flight == 0 || type == 1) && !m_lossy) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "GBN: feature " CPL_FRMT_GIB ": %s, which GBN readers take as %s (-lco LOSSY=YES writes it anyway)",
                 f->GetFID(), flight == 0 ? "flight 0" : "line type 1", flight == 0 ? "flight 9999" : "line type 0");
        return false;
    }
    if ((flight == 0 || type == 1) && !m_saidKeys) {
        m_saidKeys = true;
        CPLError(CE_Warning, CPLE_AppDefined, "GBN: flight 0 reads back as flight 9999, line type 1 as line type 0");
    }
    const int64_t key = static_cast<int64_t>(static_cast<uint64_t>(number) << 32 ^ static_cast<uint32_t>(type));
    auto at = m_lineAt.find(key);
    if (at == m_lineAt.end()) {
        at = m_lineAt.emplace(key, m_lines.size()).first;
        m_lines.emplace_back();
        SpoolLine& l = m_lines.back();
        l.number = static_cast<int32_t>(number);
        l.lineType = static_cast<int32_t>(type);
        l.flight = static_cast<int32_t>(flight);
        l.date = static_cast<int32_t>(date);
        l.startFid = l.endFid = l.lastFid = static_cast<int32_t>(fid);
    }
    SpoolLine& l = m_lines[at->second];
    // False for the row that created the line, whose flight, date and fiducial were just copied
    // from it.
    if (l.rows > 0) {
        if ((l.flight != flight || l.date != date) && !m_lossy) {
            CPLError(CE_Failure, CPLE_AppDefined,
                     "GBN: feature " CPL_FRMT_GIB ": line %d has flight %d and date %d, this feature flight " CPL_FRMT_GIB
                     " and date " CPL_FRMT_GIB "; a line has one (-lco LOSSY=YES keeps the first)",
                     f->GetFID(), l.number, l.flight, l.date, static_cast<GIntBig>(flight), static_cast<GIntBig>(date));
            return false;
        }
        // Implied fiducials run from startFid, so the row being added gets startFid + rows, and
        // that must still fit in 32 bits.
        if (m_role[R_FID] < 0 && static_cast<int64_t>(l.startFid) + l.rows > INT32_MAX) {
            CPLError(CE_Failure, CPLE_AppDefined, "GBN: the fiducials of line %d run past 2147483647", l.number);
            return false;
        }
        // in any order: each row takes its place by its fiducial when the line is written
        const int32_t given = static_cast<int32_t>(fid);
        // Fiducials 5, 6, 4 leave start 4 and end 6 with `ordered` false, because 4 is not 6 + 1.
        // The sum is made in 64 bits so that it cannot overflow at 2147483647. Whether the set has
        // gaps is left to Finish, when all rows are known.
        l.ordered = l.ordered && given == static_cast<int64_t>(l.lastFid) + 1;
        l.lastFid = given;
        l.startFid = std::min(l.startFid, given);
        l.endFid = std::max(l.endFid, given);
    }
    // One column per slot and a last one for the fiducials, which stays empty without a fiducial
    // field. It takes effect once per line, since Spill empties the columns but keeps their
    // number.
    if (l.memory.size() != m_slots.size() + 1) l.memory.resize(m_slots.size() + 1);
    if (m_role[R_FID] >= 0) l.memory.back().push_back(static_cast<double>(fid));

    const OGRGeometry* g = f->GetGeometryRef();
    const OGRPoint* p = nullptr;
    // A missing or empty geometry is no error: `p` stays null and the row's coordinates are stored
    // as NaN.
    if (g != nullptr && !g->IsEmpty()) {
        if (wkbFlatten(g->getGeometryType()) != wkbPoint) {
            CPLError(CE_Failure, CPLE_NotSupported, "GBN: feature " CPL_FRMT_GIB " is a %s; GBN holds points", f->GetFID(),
                     g->getGeometryName());
            return false;
        }
        p = g->toPoint();
        // Slot 0 without a field means the layer has coordinates, so this applies to layers made
        // 2D and not to those made without geometry. The opposite case, a 2D point in a 3D layer,
        // gets NaN for z below.
        if (p->Is3D() && !m_hasZ && m_slots.size() >= 2 && m_slots[0].field < 0) {
            if (!m_lossy) {
                CPLError(CE_Failure, CPLE_NotSupported,
                         "GBN: feature " CPL_FRMT_GIB " is a point with a z, in a layer made 2D; create it as POINT Z "
                         "(ogr2ogr -nlt POINTZ) to keep z, or -lco LOSSY=YES to drop it",
                         f->GetFID());
                return false;
            }
            if (!m_droppedZ)
                CPLError(CE_Warning, CPLE_AppDefined, "GBN: the z of the points is left out: the layer was made 2D");
            m_droppedZ = true;
        }
    }
    // Counts values, not bytes; the factor of 8 comes at the end of the function.
    int64_t bytes = 0;
    for (size_t k = 0; k < m_slots.size(); ++k) {
        Slot& s = m_slots[k];
        std::vector<double>& column = l.memory[k];
        if (s.field < 0) {
            const double v = p == nullptr ? NAN : k == 0 ? p->getX() : k == 1 ? p->getY() : p->Is3D() ? p->getZ() : NAN;
            Put(s, v, column);
            ++bytes;
            continue;
        }
        if (s.list) {
            int n = 0;
            const bool set = f->IsFieldSetAndNotNull(s.field);
            const int* ints = nullptr;
            const double* reals = nullptr;
            if (set && s.integer) ints = f->GetFieldAsIntegerList(s.field, &n);
            if (set && !s.integer) reals = f->GetFieldAsDoubleList(s.field, &n);
            if (s.width == 0) {
                // the first list fixes the width
                if (!set) {
                    CPLError(CE_Failure, CPLE_AppDefined,
                             "GBN: feature " CPL_FRMT_GIB ": the list field %s is empty in the first feature; its width is "
                             "not known",
                             f->GetFID(), s.name.c_str());
                    return false;
                }
                if (n > MAX_VALUES && !m_lossy) {
                    CPLError(CE_Failure, CPLE_NotSupported,
                             "GBN: feature " CPL_FRMT_GIB ": the list field %s holds %d values; a GBN channel holds at most "
                             "%d per fid (-lco LOSSY=YES cuts it)",
                             f->GetFID(), m_defn->GetFieldDefn(s.field)->GetNameRef(), n, MAX_VALUES);
                    return false;
                }
                // At least 1, because 0 stands for an unknown width: a first list that is set but
                // has no values gives a channel of width 1 holding NaN.
                s.width = std::max(1, std::min(n, MAX_VALUES));
            }
            if (n > s.width) {
                if (!m_lossy) {
                    CPLError(CE_Failure, CPLE_NotSupported,
                             "GBN: feature " CPL_FRMT_GIB ": the list field %s holds %d values, the first feature's %d; a "
                             "GBN channel has one width (-lco LOSSY=YES cuts longer lists)",
                             f->GetFID(), m_defn->GetFieldDefn(s.field)->GetNameRef(), n, s.width);
                    return false;
                }
                ++m_cut;
            }
            // Each row fills the full width. With width 4, a list of 2 is padded with two NaN,
            // which also sets `nulls` and so takes an integer list to float64; under LOSSY a list
            // of 6 keeps its first 4. A null list after the first feature has n = 0 and becomes
            // all NaN.
            for (int v = 0; v < s.width; ++v) Put(s, v < n ? (ints != nullptr ? ints[v] : reals[v]) : NAN, column);
            bytes += s.width;
            continue;
        }
        // Covers plain fields and merged arrays alike: Plan accepted only consecutive fields, so
        // value v of the row is in field s.field + v.
        for (int v = 0; v < s.width; ++v) {
            const int field = s.field + v;
            double x = NAN;
            if (f->IsFieldSetAndNotNull(field)) {
                if (m_defn->GetFieldDefn(field)->GetType() == OFTInteger64) {
                    const GIntBig i = f->GetFieldAsInteger64(field);
                    x = static_cast<double>(i);
                    if (std::fabs(x) > EXACT_LIMIT) {
                        if (!m_lossy) {
                            CPLError(CE_Failure, CPLE_NotSupported,
                                     "GBN: feature " CPL_FRMT_GIB ": field %s holds " CPL_FRMT_GIB
                                     ", beyond 2^53, which GBN's doubles do not hold exactly (-lco LOSSY=YES rounds it)",
                                     f->GetFID(), m_defn->GetFieldDefn(field)->GetNameRef(), i);
                            return false;
                        }
                        ++m_rounded;
                    }
                } else {
                    x = f->GetFieldAsDouble(field);
                }
            }
            Put(s, x, column);
        }
        bytes += s.width;
    }
    for (int k = 0; k < 3; ++k) {
        if (m_twin[k] < 0 || m_twinDiffers[k]) continue;
        // The last element of each column is the value just added, so this must come before Spill,
        // which empties the columns. Two NaN count as equal: a point without coordinates agrees
        // with a null field.
        const double a = l.memory[static_cast<size_t>(k)].back(), b = l.memory[static_cast<size_t>(m_twin[k])].back();
        m_twinDiffers[k] = !(a == b || (std::isnan(a) && std::isnan(b)));
    }
    ++l.rows;
    ++l.memoryRows;
    // The extra one is for the fiducial and is counted whether or not there is one. X, Y, Z and an
    // array of 5 make 8 values, hence (8 + 1) * 8 = 72 bytes a row.
    m_memoryBytes += (bytes + 1) * 8;
    // Spilling comes after the row is complete, so that the columns of a piece hold the same
    // number of rows. EachValue computes its offsets on that basis.
    return m_memoryBytes <= m_memoryLimit || Spill();
}

// The rows held in memory go to the spool, line by line, each slot's together.
bool WriteLayer::Spill() {
    // Made at the first spill, so a layer that fits the limit has no spool file. The mode allows
    // reading too, since EachValue uses the same handle.
    if (m_spool == nullptr) {
        m_spool = VSIFOpenL(m_spoolPath.c_str(), "wb+");
        if (m_spool == nullptr) {
            CPLError(CE_Failure, CPLE_FileIO, "GBN: cannot make the spool file %s", m_spoolPath.c_str());
            return false;
        }
    }
    for (SpoolLine& l : m_lines) {
        if (l.memoryRows == 0) continue;
        // The offset is noted before the columns are written, so it is the start of the block. The
        // rows of one line get a new piece with each spill in which the line has any.
        l.pieces.push_back(Piece{m_spoolEnd, l.memoryRows});
        for (std::vector<double>& column : l.memory) {
            const size_t bytes = column.size() * sizeof(double);
            std::vector<unsigned char> le(bytes);
            for (size_t i = 0; i < column.size(); ++i) le::put_f64(le.data() + 8 * i, column[i]);
            if (VSIFSeekL(m_spool, m_spoolEnd, SEEK_SET) != 0 || VSIFWriteL(le.data(), 1, bytes, m_spool) != bytes) {
                CPLError(CE_Failure, CPLE_FileIO, "GBN: cannot write the spool file %s", m_spoolPath.c_str());
                return false;
            }
            m_spoolEnd += bytes;
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity, and the limit would no longer bound what is held.
            std::vector<double>().swap(column);
        }
        l.memoryRows = 0;
    }
    m_memoryBytes = 0;
    return true;
}

// Each piece of a slot's values of line l in the order they came, to `take`;
// slot m_slots.size() is the line's fiducials.
template <typename Take>
bool WriteLayer::EachValue(const SpoolLine& l, int slot, std::vector<double>& buffer, Take take) {
    const int width = slot < static_cast<int>(m_slots.size()) ? m_slots[static_cast<size_t>(slot)].width : 1;
    std::vector<unsigned char> raw;
    for (const Piece& piece : l.pieces) {
        vsi_l_offset at = piece.offset;
        // Skips the slots before this one within the piece. For 10 rows at offset 1000, with X, Y
        // and an array of 3, the array starts at 1000 + 80 + 80 = 1160 and the fiducials at 1160 +
        // 240 = 1400. Unwritten coordinates count as well, since they were spooled.
        for (int k = 0; k < slot; ++k) at += static_cast<vsi_l_offset>(piece.rows) * m_slots[static_cast<size_t>(k)].width * 8;
        int64_t left = piece.rows * width;
        while (left > 0) {
            // At most 65536 values, or 512 KiB, at a time. A chunk may end in the middle of a row
            // of an array, so `take` must keep its own count and not assume whole rows.
            const int64_t n = std::min<int64_t>(left, 65536);
            raw.resize(static_cast<size_t>(n) * 8);
            buffer.resize(static_cast<size_t>(n));
            if (VSIFSeekL(m_spool, at, SEEK_SET) != 0 || VSIFReadL(raw.data(), 1, raw.size(), m_spool) != raw.size()) {
                CPLError(CE_Failure, CPLE_FileIO, "GBN: cannot read the spool file %s", m_spoolPath.c_str());
                return false;
            }
            for (int64_t i = 0; i < n; ++i) buffer[static_cast<size_t>(i)] = le::f64(raw.data() + 8 * i);
            take(buffer.data(), static_cast<size_t>(n));
            at += static_cast<vsi_l_offset>(n) * 8;
            left -= n;
        }
    }
    // The rows in memory are newer than any piece, so they come last. After a spill the column may
    // be empty, and `take` is then called with a count of 0.
    const std::vector<double>& mem = l.memory[static_cast<size_t>(slot)];
    take(mem.data(), mem.size());
    return true;
}

// A slot's values of a line, converted to the written type into `out`.
bool WriteLayer::ReadSlot(const SpoolLine& l, int slot, std::vector<double>& buffer, unsigned char* out, int hostType,
                          const int32_t* pos) {
    // `out` must have room for rows * width values of the type. The caller sees to that, and to
    // `pos` having one entry per row when it is given.
    const int64_t width = m_slots[static_cast<size_t>(slot)].width;
    const int bytes = HostTypeBytes(hostType);
    int64_t done = 0;  // values put so far, in the order they came
    return EachValue(l, slot, buffer, [&](const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i, ++done) {
            // a row of a line whose fiducials came out of order goes to its own place
            const int64_t at = pos == nullptr ? done : pos[done / width] * width + done % width;
            unsigned char* dst = out + at * bytes;
            const double x = v[i];
            // The integer casts rely on Finish, which chooses these types only for slots without
            // NaN whose range fits; a cast out of range would be undefined. Bytes are put in
            // little-endian order: -3 as int16 is 0xFFFD, stored as FD FF.
            switch (hostType) {
                case HOST_INT8: dst[0] = static_cast<unsigned char>(static_cast<int8_t>(x)); break;
                case HOST_INT16: {
                    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(x));
                    dst[0] = static_cast<unsigned char>(u & 0xFF);
                    dst[1] = static_cast<unsigned char>(u >> 8);
                    break;
                }
                case HOST_INT32: le::put_i32(dst, static_cast<int32_t>(x)); break;
                case HOST_FLOAT32: {
                    const float fl = static_cast<float>(x);
                    uint32_t u;
                    std::memcpy(&u, &fl, 4);
                    le::put_u32(dst, u);
                    break;
                }
                default: le::put_f64(dst, x);
            }
        }
    });
}

// Needs a line whose span of fiducials equals its number of rows, or the index below would leave
// `seen`; Finish checks that first. Fiducials 12, 10, 11 with start 10 give places 2, 0, 1. As
// rows and places are equal in number, no repeat also means no gap.
bool WriteLayer::Places(const SpoolLine& l, std::vector<int32_t>& pos) {
    pos.clear();
    pos.reserve(static_cast<size_t>(l.rows));
    std::vector<bool> seen(static_cast<size_t>(l.rows), false);
    std::vector<double> buffer;
    bool repeat = false;
    double repeated = 0;
    const bool read = EachValue(l, static_cast<int>(m_slots.size()), buffer, [&](const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // every fiducial lies in [startFid, endFid], and there are as many rows as fids
            const size_t at = static_cast<size_t>(static_cast<int64_t>(v[i]) - l.startFid);
            // Keeps the first repeat for the message. The reading goes on to the end, as `take`
            // has no way to stop it.
            if (seen[at] && !repeat) {
                repeat = true;
                repeated = v[i];
            }
            seen[at] = true;
            pos.push_back(static_cast<int32_t>(at));
        }
    });
    if (read && repeat)
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: line %d holds fiducial %.0f twice and so lacks another", l.number,
                 repeated);
    return read && !repeat;
}

// Every value of the written file against what the spool holds, byte for
// byte in the written types; empty when they agree, else what differs.
std::string WriteLayer::ReadsBack(File& file, const std::vector<int>& written) {
    // Goes through ReadSlot for the expected bytes, so the spool must still be open. It holds two
    // buffers the size of one channel of one line, not the whole file. Comparing bytes instead of
    // numbers lets NaN match itself.
    std::vector<unsigned char> want, got;
    std::vector<double> buffer;
    std::vector<int32_t> pos;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const SpoolLine& l = m_lines[i];
        pos.clear();
        if (m_role[R_FID] >= 0 && !l.ordered && !Places(l, pos)) return "its spool cannot be read again";
        for (size_t c = 0; c < written.size(); ++c) {
            const Slot& s = m_slots[static_cast<size_t>(written[c])];
            const size_t bytes = static_cast<size_t>(l.rows) * s.width * HostTypeBytes(s.hostType);
            want.resize(bytes);
            got.resize(bytes);
            if (!ReadSlot(l, written[c], buffer, want.data(), s.hostType, pos.empty() ? nullptr : pos.data()))
                return "its spool cannot be read again";
            Destination d{static_cast<int>(c), got.data(), static_cast<int64_t>(bytes), s.hostType};
            Error e;
            // File line i is taken to be m_lines[i], and channel c to be written[c]. Finish has
            // compared the counts and the line numbers before calling.
            if (!file.Load(static_cast<int>(i), &d, 1, AllFids, e)) return std::string("it does not read back: ") + e.text;
            if (want != got) return "line " + std::to_string(l.number) + ", channel " + s.name + " reads back other values";
        }
    }
    return std::string();
}

// Gives the lines in the order of m_lines. The places of an unordered line are worked out here
// once and kept in m_pos for all its channels; an empty m_pos tells ReadValues to keep the order
// as it came.
SpoolSource::Next SpoolSource::NextLine(WriterLine& line) {
    if (m_next >= m_layer.m_lines.size()) return Next::End;
    const SpoolLine& l = m_layer.m_lines[m_next++];
    m_pos.clear();
    if (m_layer.m_role[R_FID] >= 0 && !l.ordered && !m_layer.Places(l, m_pos)) return Next::Failed;
    line.head = WriterLineHeader(l.number, l.lineType, l.flight, l.date);
    line.startFid = l.startFid;
    // Taken from the row count, not from l.endFid, which stays 0 when the layer has no fiducial
    // field. Where fiducials are given the two agree, by the span check in Finish.
    line.endFid = static_cast<int32_t>(l.startFid + l.rows - 1);
    return Next::Line;
}

bool SpoolSource::ReadValues(int channel, const WriterLine&, void* out, size_t bytes) {
    const SpoolLine& l = m_layer.m_lines[m_next - 1];
    const int slot = m_slots[static_cast<size_t>(channel)];
    const Slot& s = m_layer.m_slots[static_cast<size_t>(slot)];
    // The writer and this slot must agree on the size before ReadSlot fills the buffer, since
    // ReadSlot itself checks no bounds.
    if (bytes != static_cast<size_t>(l.rows) * s.width * HostTypeBytes(s.hostType)) return false;
    return m_layer.ReadSlot(l, slot, m_buffer, static_cast<unsigned char*>(out), s.hostType,
                            m_pos.empty() ? nullptr : m_pos.data());
}

// For free text such as labels, units and the file name, where no round trip is demanded as in
// StoredName. If the recoding gives nothing, the UTF-8 bytes are used as they are.
std::string Gbk(const std::string& utf8) {
    CPLErrorStateBackuper quiet;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    char* g = CPLRecode(utf8.c_str(), CPL_ENC_UTF8, "CP936");
    CPLPopErrorHandler();
    std::string out = g != nullptr ? g : utf8;
    CPLFree(g);
    return out;
}

// The checks and type choices come first, so a layer refused there leaves no temporary. The output
// path is touched by the rename alone: on failure before it, a file already there stays as it was.
bool WriteLayer::Finish() try {
    if (m_failed) return false;
    if (!m_planned || m_lines.empty()) {
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: %s: no feature was written; GBN readers do not open a file of no line, "
                 "so none is made", m_path.c_str());
        return false;
    }
    // the written types, from what the values turned out to be
    std::vector<int> written;
    for (size_t k = 0; k < m_slots.size(); ++k) {
        Slot& s = m_slots[k];
        // A field that matched the coordinate in each row stands for it, and one channel is
        // written instead of two. If they differed anywhere, both are written and the coordinate
        // is renamed, for example X to GEOM_X, so the field keeps its name.
        if (k < 3 && s.field < 0 && m_twin[k] >= 0 && !m_twinDiffers[k]) s.written = false;
        if (k < 3 && s.field < 0 && m_twin[k] >= 0 && m_twinDiffers[k]) {
            s.name = std::string("GEOM_") + s.name;
            m_names.insert(s.name);
        }
        s.hostType = HOST_FLOAT64;
        if (s.field >= 0 && m_defn->GetFieldDefn(s.field)->GetSubType() == OFSTFloat32) s.hostType = HOST_FLOAT32;
        // The subtype can narrow the type, but only if the values seen really fit; otherwise int32
        // is tried. An integer field reaching 3000000000 is above 2147483647 and stays float64, as
        // does one with a null.
        if (s.integer && !s.nulls) {
            if (s.subtype == OFSTBoolean && s.min >= -128 && s.max <= 127)
                s.hostType = HOST_INT8;
            else if (s.subtype == OFSTInt16 && s.min >= -32768 && s.max <= 32767)
                s.hostType = HOST_INT16;
            else if (!(s.min < INT32_MIN) && !(s.max > INT32_MAX))
                s.hostType = HOST_INT32;
        }
        if (s.integer && s.nulls)
            CPLDebug("GBN", "field %s holds nulls; stored as float64 with NaN for them", s.name.c_str());
        if (s.written) written.push_back(static_cast<int>(k));
    }
    if (written.empty()) {
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: %s: no channel to write", m_path.c_str());
        Discard();
        return false;
    }
    // fiducials given: each line's make one run without a gap or a repeat
    for (const SpoolLine& l : m_lines) {
        if (m_role[R_FID] < 0) break;
        // Fiducials 1, 2, 4 span 4 places with 3 rows and are refused here. 1, 2, 2, 4 also span 4
        // but have 4 rows, so Places has to find the repeat. An ordered line needs no such pass,
        // since each of its fiducials is the one before plus 1.
        const int64_t span = static_cast<int64_t>(l.endFid) - l.startFid + 1;
        std::vector<int32_t> pos;
        if (span != l.rows) {
            CPLError(CE_Failure, CPLE_AppDefined,
                     "GBN: line %d: its " CPL_FRMT_GIB " features have fiducials %d to %d; the fiducials of a line go up "
                     "by 1, without a gap or a repeat",
                     l.number, static_cast<GIntBig>(l.rows), l.startFid, l.endFid);
            Discard();
            return false;
        }
        if (!l.ordered && !Places(l, pos)) {
            Discard();
            return false;
        }
    }
    if (m_rounded > 0)
        CPLError(CE_Warning, CPLE_AppDefined, "GBN: " CPL_FRMT_GIB " integers beyond 2^53 were rounded to doubles",
                 static_cast<GIntBig>(m_rounded));
    if (m_cut > 0)
        CPLError(CE_Warning, CPLE_AppDefined, "GBN: " CPL_FRMT_GIB " lists longer than their channel's width were cut",
                 static_cast<GIntBig>(m_cut));

    // the coordinate channels carry the CRS, by name and by class
    std::string crsName, cls;
    if (m_srs != nullptr) {
        const char* n = m_srs->GetName();
        crsName = n != nullptr ? n : "";
        // With a CRS that is neither geographic nor projected this stays empty, and the channels
        // keep whatever class their metadata gave.
        cls = m_srs->IsGeographic() ? "GCS" : m_srs->IsProjected() ? "PCS" : "";
    }
    // The slot that carries each coordinate in the file: the coordinate's own, or its twin when
    // that one is written in its place. Entries stay at -1 where the layer has no such coordinate.
    int coord[3] = {-1, -1, -1};
    for (int k = 0; k < 3 && k < static_cast<int>(m_slots.size()); ++k) {
        if (m_slots[static_cast<size_t>(k)].field >= 0) break;
        coord[k] = m_slots[static_cast<size_t>(k)].written ? k : m_twin[k];
    }

    // SOURCE_DATE_EPOCH (the reproducible-builds convention) as gbn convert takes it: UTC
    std::time_t now = std::time(nullptr);
    std::tm tm = {};
    const char* epoch = CPLGetConfigOption("SOURCE_DATE_EPOCH", nullptr);
    char* end = nullptr;
    const long long fixed = epoch != nullptr ? std::strtoll(epoch, &end, 10) : -1;
    // The whole text must be a number within the range. UTC makes the stamp independent of the
    // machine's time zone, whereas the clock's time is written as local time.
    if (epoch != nullptr && end != epoch && *end == 0 && fixed >= 0 && fixed <= 253402300799LL) {
        now = static_cast<std::time_t>(fixed);
        gmtime_r(&now, &tm);
    } else {
        if (epoch != nullptr)
            CPLError(CE_Warning, CPLE_AppDefined, "GBN: SOURCE_DATE_EPOCH=%s is not a count of seconds; the clock's time "
                     "is written", epoch);
        localtime_r(&now, &tm);
    }
    // The name in the stamp comes from the final path, not the temporary one, since the header is
    // not rewritten after the rename.
    const HeaderStamp stamp = StampAt(tm, Gbk(CPLGetFilename(m_path.c_str())));
    // Built in the order of `written`, which SpoolSource also uses to turn a channel number into a
    // slot; the two must not get out of step.
    std::vector<WriterChannel> channels;
    for (int k : written) {
        const Slot& s = m_slots[static_cast<size_t>(k)];
        WriterChannel c;
        c.name = s.name;
        c.hostType = s.hostType;
        c.valueBytes = HostTypeBytes(s.hostType);
        c.arrayWidth = s.width;
        const bool real = s.hostType == HOST_FLOAT64 || s.hostType == HOST_FLOAT32;
        c.showWidth = real ? 12 : 10;
        c.showDecimals = real ? 2 : 0;
        // LABEL and CLASS as the host writes them; a class the table lacks,
        // the units and the projection as records of their own after them
        const bool planar = k == coord[0] || k == coord[1];
        const std::string className = planar && !cls.empty() ? cls : s.className;
        c.comment = Gbk(s.label);
        c.classCode = className.empty() ? 0 : GbnClassCode(className.c_str());
        if (!className.empty() && c.classCode == 0) c.attributes.emplace_back("CLASS", className);
        if (!s.units.empty()) c.attributes.emplace_back("UNITS", Gbk(s.units));
        if (planar) {
            // Both planar channels name the pair, using the stored names. These may be a twin
            // field's or a GEOM_ name, so the renaming above has to be done by now.
            c.attributes.emplace_back("_PJ_X", m_slots[static_cast<size_t>(coord[0])].name);
            c.attributes.emplace_back("_PJ_Y", m_slots[static_cast<size_t>(coord[1])].name);
            if (!crsName.empty()) c.attributes.emplace_back("_PJ_NAME", crsName);
        }
        channels.push_back(c);
    }

    VSILFILE* out = VSIFOpenL(m_tmpPath.c_str(), "wb");
    if (out == nullptr) {
        CPLError(CE_Failure, CPLE_OpenFailed, "GBN: cannot create %s", m_tmpPath.c_str());
        return false;
    }
    VsiSink sink(out);
    SpoolSource source(*this, written);
    const WriteError e = WriteFile(sink, stamp, channels, source);
    bool ok = e.ok();
    // Closed whether or not the write succeeded, and the result matters: data still in a buffer
    // may fail to reach the disk only at this point.
    const bool closed = VSIFCloseL(out) == 0;
    std::string why = !ok ? (e.text.empty() ? std::string("the file cannot be written") : e.text) : "";
    if (ok && !closed) why = "the file cannot be written";
    ok = ok && closed;
    if (ok) {
        // it is reported written only when it reads back as what was written
        VSILFILE* back = VSIFOpenL(m_tmpPath.c_str(), "rb");
        VsiSource src(back);
        File file;
        Error err;
        if (back == nullptr || !file.Open(src, err)) {
            ok = false;
            why = back == nullptr ? "it cannot be read back" : std::string("it does not read back: ") + err.text;
        } else if (file.lines().size() != m_lines.size() || file.channels().size() != channels.size()) {
            ok = false;
            why = "it reads back with other lines or channels";
        } else {
            for (size_t i = 0; i < m_lines.size() && ok; ++i)
                ok = file.lines()[i].rows == m_lines[i].rows && file.lines()[i].number == m_lines[i].number;
            if (!ok) why = "its lines read back with other fids";
            if (ok) why = ReadsBack(file, written);
            ok = why.empty();
        }
    }
    // Only now, since the read-back compares against the spool. The reader's objects ended with
    // the block above, before the temporary is renamed.
    Discard();
    if (ok && VSIRename(m_tmpPath.c_str(), m_path.c_str()) != 0) {
        ok = false;
        why = std::string("cannot rename it into place: ") + VSIStrerror(errno);
    }
    if (!ok) {
        VSIUnlink(m_tmpPath.c_str());
        CPLError(CE_Failure, CPLE_FileIO, "GBN: %s: %s; no file made", m_path.c_str(), why.c_str());
    }
    return ok;
} catch (const std::bad_alloc&) {
    Discard();
    VSIUnlink(m_tmpPath.c_str());
    CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: %s: out of memory; no file made", m_path.c_str());
    return false;
}

}  // namespace

// Refuses geometries other than points before a layer exists, returning null with the error
// raised. The layer is allocated with new and handed to the caller.
OGRLayer* NewWriteLayer(GDALDataset* ds, const std::string& path, const char* name, const OGRSpatialReference* srs,
                        OGRwkbGeometryType type, char** options) {
    const OGRwkbGeometryType g = wkbFlatten(type);
    if (g != wkbNone && g != wkbPoint && g != wkbUnknown) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "GBN: layer %s holds %s geometries; GBN holds points (lines are tracks of points: -nlt POINT after "
                 "exploding them)",
                 name != nullptr ? name : "", OGRGeometryTypeToName(type));
        return nullptr;
    }
    return new WriteLayer(ds, path, name != nullptr ? name : "points", srs, type, options);
}

// The cast is unchecked, so the layer must come from NewWriteLayer. This has to be called before
// the layer is destroyed, as the destructor writes no output.
bool FinishWriteLayer(OGRLayer* layer) {
    return static_cast<WriteLayer*>(layer)->Finish();
}

// Gives the output up: it removes the spool and marks the layer failed, so a later
// FinishWriteLayer returns false and makes no file. The same rule on the layer's origin holds.
void AbandonWriteLayer(OGRLayer* layer) {
    static_cast<WriteLayer*>(layer)->Abandon();
}

}  // namespace gbnogr
