// The read layers: `points`, a feature per fid, and `lines`, a track and
// the channels' statistics per line. Both read a line a piece at a time,
// only the channels asked for, and skip the lines a filter cannot pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "cpl_conv.h"
#include "cpl_string.h"
#include "ogr_gbn.h"
#include "ogr_swq.h"

namespace gbnogr {

using gbn::core::Channel;
using gbn::core::Destination;
using gbn::core::Error;
using gbn::core::FidRange;
using gbn::core::Line;

namespace {

// 8 MiB, or 1048576 values, as every value is held as an 8-byte double. FidsPerChunk turns this
// into a number of fids.
const int64_t CHUNK_BYTES = int64_t(8) << 20;  // of values held at once

// Every host type but the two floating ones counts as integer, which decides between integer and
// real fields in the points layer.
bool IsInteger(int hostType) {
    return hostType != gbn::core::HOST_FLOAT32 && hostType != gbn::core::HOST_FLOAT64;
}

// A field name the layer has not given yet, in any case.
std::string Unique(const std::string& want, std::set<std::string>& taken) {
    // Names are compared in upper case, and insert both tests and reserves the name. If MAG is
    // taken, Mag becomes Mag_2, and the next Mag becomes Mag_3.
    std::string name = want;
    for (int n = 2; !taken.insert(CPLString(name).toupper()).second; ++n) name = want + "_" + std::to_string(n);
    return name;
}

void SetDate(OGRFeature* f, int field, int32_t date) {
    // The date is packed as yyyymmdd: 20240312 splits into 2024, 3 and 12. A year of zero, or a
    // month or day out of range, gives a null field instead of a made-up date.
    const int y = date / 10000, m = date / 100 % 100, d = date % 100;
    if (y > 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31)
        f->SetField(field, y, m, d);
    else
        f->SetFieldNull(field);
}

// One piece of one line: the chosen channels' values over fids first..first+count-1.
struct Chunk {
    // -1 means nothing usable is loaded, so a comparison with a real line index fails and forces a
    // read.
    int line = -1;
    int64_t first = 0, count = 0;
    std::vector<std::vector<double>> values;  // by slot
};

// What both layers share: the filters, the counts and extents taken from the index, and the
// loading of values. A derived class says how many features a line gives (Weight), which ids they
// have (Features) and which channels to load (Plan). Its constructor must add its fields first and
// call Plan itself at the end, since Plan works from the finished field list.
class ReadLayer : public OGRLayer {
public:
    ReadLayer(GDALDataset* ds, std::shared_ptr<Survey> survey, const char* name)
        : m_ds(ds), m_s(std::move(survey)), m_defn(new OGRFeatureDefn(name)) {
        SetDescription(name);
        // The definition is reference counted. This is the layer's own reference, given back in
        // the destructor, so features that still hold the definition keep it alive.
        m_defn->Reference();
        // No geometry until SetGeometryType finds coordinate channels.
        m_defn->SetGeomType(wkbNone);
        // -1 tells the filter code that the layer has no field for that key; the derived
        // constructors fill in those they do have.
        for (int& k : m_keyFields) k = -1;
    }
    ~ReadLayer() override { m_defn->Release(); }

    OGRFeatureDefn* GetLayerDefn() override { return m_defn; }
    GDALDataset* GetDataset() override { return m_ds; }
    // A read that ran out of memory ends the pass, as a read error does.
    template <typename T>
    T NoMemory(T result) {
        // The result type is a template so that one helper serves functions that return an error
        // code and those that return a feature.
        CPLError(CE_Failure, CPLE_OutOfMemory, "GBN: out of memory");
        m_failed = true;
        return result;
    }
    void ResetReading() override {
        m_line = 0;
        // The mark for a line not started, so the next read picks a line through MayPass again and
        // decides afresh whether its features need the attribute test.
        m_nextFid = INT64_MIN;
        m_endRaised = false;
    }
    OGRErr SetIgnoredFields(const char** fields) override try {
        const OGRErr e = OGRLayer::SetIgnoredFields(fields);
        // Runs after the base class has marked the ignored fields, because Plan reads those marks
        // to choose the channels.
        Plan();
        return e;
    } catch (const std::bad_alloc&) {
        return NoMemory(OGRERR_NOT_ENOUGH_MEMORY);
    }
    OGRErr SetAttributeFilter(const char* query) override try {
        const OGRErr e = OGRLayer::SetAttributeFilter(query);
        // The base class must set the query first: Plan adds the channels the filter reads, even
        // those whose fields are ignored.
        Plan();
        ResetReading();
        return e;
    } catch (const std::bad_alloc&) {
        return NoMemory(OGRERR_NOT_ENOUGH_MEMORY);
    }
    void SetSpatialFilter(OGRGeometry* g) override {
        OGRLayer::SetSpatialFilter(g);
        // A position reached under the old filter means nothing under the new one, and the line in
        // progress may no longer pass, so the pass starts over.
        ResetReading();
    }
    void SetSpatialFilter(int i, OGRGeometry* g) override {
        OGRLayer::SetSpatialFilter(i, g);
        ResetReading();
    }

    OGRErr GetExtent(OGREnvelope* env, int force) override try {
        if (m_s->xChannel < 0) return OGRERR_FAILURE;
        // Without force, the extent is given only when the boxes are already known, since finding
        // them means reading coordinates.
        if (!m_s->boxesDone && !force) return OGRERR_FAILURE;
        if (!m_s->LineBoxes()) return OGRERR_FAILURE;
        bool any = false;
        for (const Box& b : m_s->boxes) {
            // A line without a usable position has an empty box, whose bounds must not enter the
            // union. If every box is empty, the call fails and leaves env untouched.
            if (b.empty) continue;
            if (!any) {
                env->MinX = b.minX, env->MaxX = b.maxX, env->MinY = b.minY, env->MaxY = b.maxY;
                any = true;
            } else {
                env->MinX = std::min(env->MinX, b.minX);
                env->MaxX = std::max(env->MaxX, b.maxX);
                env->MinY = std::min(env->MinY, b.minY);
                env->MaxY = std::max(env->MaxY, b.maxY);
            }
        }
        return any ? OGRERR_NONE : OGRERR_FAILURE;
    } catch (const std::bad_alloc&) {
        return NoMemory(OGRERR_NOT_ENOUGH_MEMORY);
    }
    OGRErr GetExtent(int geomField, OGREnvelope* env, int force) override {
        if (geomField != 0) return OGRERR_FAILURE;
        return GetExtent(env, force);
    }

    // A spatial filter cannot be counted from the keys. An attribute filter can, as long as it is
    // YES or NO for each line; otherwise the base class counts.
    GIntBig GetFeatureCount(int force) override {
        if (m_poFilterGeom == nullptr) {
            bool decided = true;
            const GIntBig n = CountFromIndex(decided);
            if (decided) return n;
        }
        return OGRLayer::GetFeatureCount(force);
    }

    int TestCapability(const char* cap) override {
        if (EQUAL(cap, OLCRandomRead) || EQUAL(cap, OLCIgnoreFields) || EQUAL(cap, OLCStringsAsUTF8)) return TRUE;
        if (EQUAL(cap, OLCFastFeatureCount)) {
            bool decided = true;
            if (m_poFilterGeom != nullptr) return FALSE;
            // Runs the count for its verdict alone: the count is fast exactly when no line is a
            // MAYBE under the present filter.
            CountFromIndex(decided);
            return decided;
        }
        // Matches SetNextByIndex in the points layer, which computes the position directly only
        // when no filter is set.
        if (EQUAL(cap, OLCFastSetNextByIndex)) return m_poFilterGeom == nullptr && m_poAttrQuery == nullptr;
        // the lines' boxes are read once, on the first call that needs them
        if (EQUAL(cap, OLCFastGetExtent) || EQUAL(cap, OLCFastSpatialFilter)) return m_s->boxesDone;
        return FALSE;
    }

protected:
    // How many features line l gives.
    virtual GIntBig Weight(const Line& l) const = 0;
    // Channels to load, from the fields not ignored and the filter's.
    virtual void Plan() = 0;

    // Adds up the weights of the lines the filter passes whole and leaves out those it fails
    // whole. The first MAYBE ends the count with decided false, and the 0 returned then is no
    // count and must not be used.
    GIntBig CountFromIndex(bool& decided) {
        decided = true;
        GIntBig n = 0;
        const auto& lines = m_s->file.lines();
        for (size_t i = 0; i < m_s->lineCount; ++i) {
            const Line& l = lines[i];
            if (m_poAttrQuery != nullptr) {
                const Decision d = Decide(i);
                if (d == Decision::Maybe) {
                    decided = false;
                    return 0;
                }
                if (d == Decision::No) continue;
            }
            n += Weight(l);
        }
        return n;
    }

    Decision Decide(size_t i) {
        if (m_poAttrQuery == nullptr) return Decision::Yes;
        const Line& l = m_s->file.lines()[i];
        LineKeys keys;
        // The order must follow the key constants from 0 to K_ROWS, as the loop below copies by
        // index. A single value makes a range of equal ends, which a comparison with an ordinary
        // number settles as YES or NO.
        const double exact[] = {double(l.number), double(l.lineType), double(l.flight), double(l.date),
                                double(l.startFid),  double(l.endFid),   double(l.rows)};
        for (int k = 0; k <= K_ROWS; ++k) keys.key[k] = KeyRange{exact[k], exact[k]};
        // Unlike the keys above, the fiducial differs within a line, so it spans the line's fids.
        // On a line of fids 100 to 200, fiducial > 150 is MAYBE and each feature is tested.
        keys.key[K_FIDUCIAL] = KeyRange{double(l.startFid), double(l.endFid)};
        keys.key[K_FEATURE] = Features(i);
        // OGR's FID is the first of the special fields after the layer's own
        m_keyFields[K_FEATURE] = m_defn->GetFieldCount();
        return DecideLine(static_cast<const swq_expr_node*>(m_poAttrQuery->GetSWQExpr()), keys, m_keyFields);
    }
    // The feature ids of line i's features.
    virtual KeyRange Features(size_t i) const = 0;

    // Whether line i may hold features the filters pass; false with m_failed on a read error.
    bool MayPass(size_t i, bool& testAttributes) {
        // Tells the caller whether each feature still has to be evaluated. It stays true only for
        // a MAYBE, so a line the keys settle as YES skips the evaluation.
        testAttributes = m_poAttrQuery != nullptr;
        if (m_poAttrQuery != nullptr) {
            const Decision d = Decide(i);
            if (d == Decision::No) return false;
            testAttributes = d == Decision::Maybe;
        }
        // a layer without geometry has nothing a spatial filter passes
        if (m_poFilterGeom != nullptr && m_s->xChannel < 0) return false;
        if (m_poFilterGeom != nullptr) {
            // A failed read returns false just as a skipped line does, so callers must look at
            // m_failed before they move to the next line.
            if (!m_s->LineBoxes()) {
                m_failed = true;
                return false;
            }
            const Box& b = m_s->boxes[i];
            // Strict comparisons keep a box that only touches the filter's envelope. The test is a
            // coarse one on rectangles; FilterGeometry later tests each feature's geometry.
            if (b.empty || b.maxX < m_sFilterEnvelope.MinX || b.minX > m_sFilterEnvelope.MaxX ||
                b.maxY < m_sFilterEnvelope.MinY || b.minY > m_sFilterEnvelope.MaxY)
                return false;
        }
        return true;
    }

    // Loads `channels` of line over fids [first, last] into chunk.
    bool Load(Chunk& c, const std::vector<int>& channels, int line, int64_t first, int64_t last, bool exact = false) {
        const auto& ch = m_s->file.channels();
        c.values.resize(channels.size());
        std::vector<Destination> d(channels.size());
        // Both ends are inclusive: fids 10 to 19 are 10 rows. Each channel then needs that many
        // rows times its values per fid, so the buffers differ in length.
        const int64_t n = last - first + 1;
        for (size_t k = 0; k < channels.size(); ++k) {
            const int64_t values = n * ch[static_cast<size_t>(channels[k])].ValuesPerFid();
            c.values[k].resize(static_cast<size_t>(values));
            // Everything is asked for as double, whatever the channel stores, so the code that
            // builds features handles one type. A double holds any 32-bit integer exactly.
            d[k] = Destination{channels[k], c.values[k].data(), values * 8, gbn::core::HOST_FLOAT64};
        }
        // Unmarked before the read and marked again only after it succeeds, so that a chunk half
        // overwritten by a failed read is not taken for a loaded one.
        c.line = -1;
        Error e;
        // one fid (a GetFeature) reads its bytes exactly, which counts over a network
        gbn::core::LoadOptions options;
        options.readAhead = !exact;
        // With no channels wanted there is nothing to read, but the chunk is still marked with its
        // line and fids, so features that carry only keys can be made from it.
        if (!d.empty() && !m_s->file.Load(line, d.data(), static_cast<int>(d.size()), FidRange{first, last}, e, options)) {
            m_s->Raise(e);
            m_failed = true;
            return false;
        }
        c.line = line;
        c.first = first;
        c.count = n;
        return true;
    }

    int64_t FidsPerChunk(const std::vector<int>& channels) const {
        int64_t perFid = 0;
        for (int c : channels) perFid += m_s->file.channels()[static_cast<size_t>(c)].ValuesPerFid();
        // At 10 values per fid, 80 bytes, a chunk holds 104857 fids. The inner maximum avoids a
        // division by zero when no channel is wanted, and the outer one keeps at least one fid per
        // read when a single fid is larger than the chunk.
        return std::max<int64_t>(1, CHUNK_BYTES / std::max<int64_t>(8, perFid * 8));
    }

    // At the end of a pass over a file cut short, the rest is reported missing.
    void RaiseEnd() {
        // Raised once a pass, since a caller may go on asking after the end. ResetReading arms it
        // again.
        if (m_s->fault.empty() || m_endRaised) return;
        m_endRaised = true;
        CPLError(CE_Failure, CPLE_AppDefined, "GBN: only the first %d lines could be read: %s",
                 static_cast<int>(m_s->lineCount), m_s->fault.c_str());
    }

    void AddKeyFields() {
        for (int k = 0; k < K_NAMED; ++k) {
            OGRFieldDefn f(KEY_NAMES[k], k == K_DATE ? OFTDate : OFTInteger);
            m_keyFields[k] = m_defn->GetFieldCount();
            m_defn->AddFieldDefn(&f);
            // Reserved before the channels are added, so a channel whose name equals a key's gets
            // a suffix from Unique and the key keeps its name.
            m_taken.insert(CPLString(KEY_NAMES[k]).toupper());
        }
    }
    void SetKeys(OGRFeature* f, const Line& l) const {
        if (!m_defn->GetFieldDefn(m_keyFields[K_LINE])->IsIgnored()) f->SetField(m_keyFields[K_LINE], l.number);
        if (!m_defn->GetFieldDefn(m_keyFields[K_LINE_TYPE])->IsIgnored())
            f->SetField(m_keyFields[K_LINE_TYPE], l.lineType);
        if (!m_defn->GetFieldDefn(m_keyFields[K_FLIGHT])->IsIgnored()) f->SetField(m_keyFields[K_FLIGHT], l.flight);
        if (!m_defn->GetFieldDefn(m_keyFields[K_DATE])->IsIgnored()) SetDate(f, m_keyFields[K_DATE], l.date);
    }

    void SetGeometryType(OGRwkbGeometryType type) {
        // Without coordinates the layer keeps wkbNone. Past this point yChannel is used unchecked,
        // so the two channels must be set together.
        if (m_s->xChannel < 0) {
            SetMetadataItem("GEOMETRY", "none: no coordinate channels were found (give them with -oo X=... -oo Y=...)");
            return;
        }
        m_defn->SetGeomType(type);
        m_defn->GetGeomFieldDefn(0)->SetSpatialRef(m_s->srs);
        const auto& ch = m_s->file.channels();
        SetMetadataItem("GEOMETRY", CPLSPrintf("%s, %s (by %s)", ch[static_cast<size_t>(m_s->xChannel)].name.c_str(),
                                               ch[static_cast<size_t>(m_s->yChannel)].name.c_str(),
                                               m_s->coordinatesFrom.c_str()));
    }

    // The channels' meaning, as the file gives it, in the layer's metadata.
    void DescribeChannels() {
        // The order matches attribute positions 0 to 2 of a channel. A channel MAG with units
        // gives an item named MAG.UNITS, and empty attributes give none.
        static const char* const slots[] = {"LABEL", "CLASS", "UNITS"};
        for (const Channel& c : m_s->file.channels()) {
            const std::string name = Utf8(c.name);
            for (int k = 0; k < 3; ++k) {
                std::string v = Utf8(c.Attribute(k));
                // the host upper-cases a class to look it up
                if (k == 1) v = CPLString(v).toupper();
                if (!v.empty()) SetMetadataItem((name + "." + slots[k]).c_str(), v.c_str());
            }
        }
        if (!m_s->crsText.empty()) SetMetadataItem("GBN_PJ_NAME", m_s->crsText.c_str());
        if (m_s->xChannel >= 0) {
            static const char* const pj[] = {"GBN_PJ_ELLIPSOID", "GBN_PJ_PROJECTION", "GBN_PJ_DATUM_TRANSFORM",
                                             "GBN_PJ_UNITS"};
            // The projection's parts are taken from the X channel, at attribute positions 6 to 9
            // in the order of the names above.
            const Channel& x = m_s->file.channels()[static_cast<size_t>(m_s->xChannel)];
            for (int k = 0; k < 4; ++k) {
                const std::string v = x.Attribute(6 + k);
                if (!v.empty()) SetMetadataItem(pj[k], Utf8(v).c_str());
            }
        }
    }

    bool Ignored(int field) const { return m_defn->GetFieldDefn(field)->IsIgnored(); }
    std::set<int> FilterFields() const {
        std::set<int> used;
        if (m_poAttrQuery == nullptr) return used;
        // The list belongs to the caller, hence the CSLDestroy. A name that is not a field of the
        // layer, such as the FID, has no index and is left out.
        char** names = m_poAttrQuery->GetUsedFields();
        for (char** p = names; p != nullptr && *p != nullptr; ++p) {
            const int i = m_defn->GetFieldIndex(*p);
            if (i >= 0) used.insert(i);
        }
        CSLDestroy(names);
        return used;
    }

    GDALDataset* m_ds;
    std::shared_ptr<Survey> m_s;
    OGRFeatureDefn* m_defn;
    int m_keyFields[K_COUNT];
    // Field names in upper case, as Unique and the reserved names compare them.
    std::set<std::string> m_taken;
    size_t m_line = 0;
    int64_t m_nextFid = INT64_MIN;  // INT64_MIN: the line is not started
    // Set by a failed read or lack of memory; it is what tells an error from a line that is merely
    // filtered out.
    bool m_failed = false;
    bool m_endRaised = false;
};

// --- points ------------------------------------------------------------------

class PointsLayer final : public ReadLayer {
public:
    PointsLayer(GDALDataset* ds, std::shared_ptr<Survey> s) : ReadLayer(ds, std::move(s), "points") {
        AddKeyFields();
        m_fiducial = m_defn->GetFieldCount();
        m_keyFields[K_FIDUCIAL] = m_fiducial;
        OGRFieldDefn fid("fiducial", OFTInteger);
        m_defn->AddFieldDefn(&fid);
        m_taken.insert("FIDUCIAL");
        const auto& ch = m_s->file.channels();
        if (m_s->perSample) {
            // The channel with the most samples per fid sets how many features a fid gives. With
            // channels of 1, 2 and 10 samples, each fid gives 10 features. Without perSample the
            // number stays 1.
            for (const Channel& k : ch) m_samples = std::max<int64_t>(m_samples, k.hitsPerFid);
            OGRFieldDefn sample("sample", OFTInteger);
            m_defn->AddFieldDefn(&sample);
            m_taken.insert("SAMPLE");
        }
        // From here on, fields and m_fields run in step: entry i describes field m_first + i.
        // Anything that adds a channel field must add its entry too, as the lambda below does.
        m_first = m_defn->GetFieldCount();
        for (size_t c = 0; c < ch.size(); ++c) {
            const Channel& k = ch[c];
            const bool integer = IsInteger(k.hostType);
            // a feature per sample takes one sample's values of each channel
            const int64_t per = m_s->perSample ? k.arrayWidth : k.ValuesPerFid();
            const std::string name = Utf8(k.name);
            auto add = [&](const std::string& n, OGRFieldType type, int value) {
                OGRFieldDefn f(Unique(n, m_taken).c_str(), type);
                if (k.hostType == gbn::core::HOST_FLOAT32) f.SetSubType(OFSTFloat32);
                if (k.hostType == gbn::core::HOST_INT8 || k.hostType == gbn::core::HOST_INT16) f.SetSubType(OFSTInt16);
                const std::string label = Utf8(k.Label());
                if (!label.empty()) f.SetAlternativeName(label.c_str());
                m_fields.push_back(Out{static_cast<int>(c), value, per, k.ValuesPerFid(), k.hitsPerFid, integer,
                                       type == OFTIntegerList || type == OFTRealList});
                m_defn->AddFieldDefn(&f);
            };
            // A single value makes a plain field. More make one list field, or with splitArrays a
            // field for each value: a channel CH of 3 values gives CH[0], CH[1] and CH[2].
            if (per == 1) {
                add(name, integer ? OFTInteger : OFTReal, 0);
            } else if (!m_s->splitArrays) {
                add(name, integer ? OFTIntegerList : OFTRealList, -1);
            } else {
                for (int64_t v = 0; v < per; ++v)
                    add(name + "[" + std::to_string(v) + "]", integer ? OFTInteger : OFTReal, static_cast<int>(v));
            }
        }
        SetGeometryType(wkbPoint);
        DescribeChannels();
        SetMetadataItem("FEATURES", m_s->perSample
                                        ? "one per sample: a fid of a channel of fewer samples gives each of its samples "
                                          "to as many features in turn"
                                        : "one per fid; an array channel's list holds the fid's samples, each sample's "
                                          "values together");
        // Must come after all fields are added, as it looks up each one's ignored mark and sizes
        // the slots.
        Plan();
        ResetReading();
    }

    // Moves through lines, fids and samples with m_line, m_nextFid and m_nextSample, which persist
    // between calls. Each turn picks a line if none is started, loads a chunk if the fid is not in
    // the current one, makes one feature and returns it if the filters pass it. After a failure it
    // keeps returning null until ResetReading.
    OGRFeature* GetNextFeature() override try {
        for (;;) {
            if (m_failed) return nullptr;
            if (m_nextFid == INT64_MIN) {
                // the next line a filter lets through
                while (m_line < m_s->lineCount && !MayPass(m_line, m_testAttributes)) {
                    if (m_failed) return nullptr;
                    ++m_line;
                }
                if (m_line >= m_s->lineCount) {
                    RaiseEnd();
                    return nullptr;
                }
                // The verdict MayPass left in m_testAttributes holds for the whole line, so it is
                // a member and outlives this call.
                m_nextFid = m_s->file.lines()[m_line].startFid;
                m_nextSample = 0;
            }
            const Line& l = m_s->file.lines()[m_line];
            // The line is used up, or holds no fids at all. The start mark sends the next turn
            // back to choosing a line.
            if (m_nextFid > l.endFid) {
                ++m_line;
                m_nextFid = INT64_MIN;
                continue;
            }
            // The chunk is reused while it covers the fid of this line. A new one starts at the
            // wanted fid itself, so after a jump by SetNextByIndex nothing before the target is
            // loaded.
            if (m_seq.line != static_cast<int>(m_line) || m_nextFid < m_seq.first || m_nextFid >= m_seq.first + m_seq.count) {
                const int64_t last = std::min<int64_t>(l.endFid, m_nextFid + FidsPerChunk(m_load) - 1);
                if (!Load(m_seq, m_load, static_cast<int>(m_line), m_nextFid, last)) return nullptr;
            }
            OGRFeature* f = Make(m_seq, l, m_nextFid, m_nextSample);
            // The position moves on before the filters are tested, so the next call goes on after
            // this feature whether it is returned or dropped.
            if (++m_nextSample == m_samples) {
                m_nextSample = 0;
                ++m_nextFid;
            }
            if ((m_poFilterGeom == nullptr || FilterGeometry(f->GetGeometryRef())) &&
                (!m_testAttributes || m_poAttrQuery->Evaluate(f)))
                return f;
            delete f;
        }
    } catch (const std::bad_alloc&) {
        return NoMemory<OGRFeature*>(nullptr);
    }

    // Undoes the numbering Make gives. With 10 samples per fid, id 1234 is row 123, sample 4; if
    // its line starts at row 100 and fid 5000, that is fid 5023. The filters are not applied.
    OGRFeature* GetFeature(GIntBig fid) override try {
        if (fid < 0) return nullptr;
        const int line = m_s->LineOfRow(fid / m_samples);
        if (line < 0) return nullptr;
        const Line& l = m_s->file.lines()[static_cast<size_t>(line)];
        const int64_t f = l.startFid + (fid / m_samples - l.firstRow);
        // A failed read of a single feature must not end a sequential pass in progress, so the
        // flag Load sets is put back. The separate chunk m_one likewise leaves the pass its loaded
        // values.
        const bool failed = m_failed;
        if (!Load(m_one, m_load, line, f, f, true)) {
            m_failed = failed;
            return nullptr;
        }
        return Make(m_one, l, f, fid % m_samples);
    } catch (const std::bad_alloc&) {
        return NoMemory<OGRFeature*>(nullptr);
    }

    // Without filters the features run in id order with no gaps, so the index is the id and splits
    // the same way as in GetFeature. With a filter the n-th passing feature is known only by
    // reading, which the base class does.
    OGRErr SetNextByIndex(GIntBig index) override {
        if (m_poFilterGeom != nullptr || m_poAttrQuery != nullptr) return OGRLayer::SetNextByIndex(index);
        if (index < 0) return OGRERR_FAILURE;
        const int line = m_s->LineOfRow(index / m_samples);
        if (line < 0) return OGRERR_FAILURE;
        const Line& l = m_s->file.lines()[static_cast<size_t>(line)];
        m_line = static_cast<size_t>(line);
        m_nextFid = l.startFid + (index / m_samples - l.firstRow);
        m_nextSample = index % m_samples;
        // This steps past MayPass, which normally sets the flag, and there is no query to test.
        m_testAttributes = false;
        return OGRERR_NONE;
    }

    void ResetReading() override {
        ReadLayer::ResetReading();
        // Lets a new pass try again after an error.
        m_failed = false;
    }

protected:
    GIntBig Weight(const Line& l) const override { return l.rows * m_samples; }
    KeyRange Features(size_t i) const override {
        const Line& l = m_s->file.lines()[i];
        // With 10 samples per fid, a line of 50 rows that starts at row 100 has ids 1000 to 1499.
        return KeyRange{double(l.firstRow * m_samples), double((l.firstRow + l.rows) * m_samples - 1)};
    }

    // Marks the channels needed by a visible field, by the filter or by the geometry, then numbers
    // them. If channels 1 and 3 of five are needed, m_load is 1, 3 and m_slot is -1, 0, -1, 1, -1.
    void Plan() override {
        const int channels = static_cast<int>(m_s->file.channels().size());
        std::vector<bool> need(static_cast<size_t>(channels), false);
        const std::set<int> used = FilterFields();
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const int field = m_first + static_cast<int>(i);
            // An ignored field the filter uses must still be loaded, or Evaluate would see it
            // unset.
            if (!Ignored(field) || used.count(field) != 0) need[static_cast<size_t>(m_fields[i].channel)] = true;
        }
        m_geometry = m_s->xChannel >= 0 && !m_defn->IsGeometryIgnored();
        if (m_geometry) need[static_cast<size_t>(m_s->xChannel)] = need[static_cast<size_t>(m_s->yChannel)] = true;
        m_load.clear();
        m_slot.assign(static_cast<size_t>(channels), -1);
        for (int c = 0; c < channels; ++c) {
            if (!need[static_cast<size_t>(c)]) continue;
            m_slot[static_cast<size_t>(c)] = static_cast<int>(m_load.size());
            m_load.push_back(c);
        }
        // Loaded chunks are laid out by the old slots, so both are dropped; otherwise a value
        // could be taken from the wrong channel.
        m_seq.line = m_one.line = -1;
    }

private:
    struct Out {
        int channel;
        int value;       // the value of those of a feature this field takes; -1 for all, as a list
        int64_t perFid;  // values of a feature: a fid's, or a sample's
        int64_t stride;  // values of a fid
        int64_t hits;
        bool integer;
        bool list;
    };

    // Where the values of a feature start: the fid's, or those of the
    // channel's sample that falls to feature sample `s` of the fid.
    int64_t Start(int64_t row, int64_t stride, int64_t hits, int64_t width, int64_t s) const {
        // The product is divided before it is scaled by the width, so the division rounds down to
        // a whole sample. With 10 features per fid and a channel of 2 samples of 3 values, feature
        // 7 gets 7 * 2 / 10 = 1, an offset of 3; in row 4 it starts at 4 * 6 + 3 = 27.
        return row * stride + (m_samples > 1 ? s * hits / m_samples * width : 0);
    }

    OGRFeature* Make(const Chunk& c, const Line& l, int64_t fid, int64_t sample) {
        OGRFeature* f = new OGRFeature(m_defn);
        // Rows are counted across the whole file and each has m_samples ids, so ids are unique
        // over all lines and GetFeature can split them again.
        f->SetFID((l.firstRow + (fid - l.startFid)) * m_samples + sample);
        SetKeys(f, l);
        if (!Ignored(m_fiducial)) f->SetField(m_fiducial, static_cast<int>(fid));
        if (m_s->perSample && !Ignored(m_fiducial + 1)) f->SetField(m_fiducial + 1, static_cast<int>(sample));
        // Values are indexed from the chunk's first fid, not the line's.
        const int64_t row = fid - c.first;
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const Out& o = m_fields[i];
            const int field = m_first + static_cast<int>(i);
            const int slot = m_slot[static_cast<size_t>(o.channel)];
            // The channel was not loaded, as nothing asked for it, so the field is left unset.
            if (slot < 0) continue;
            const double* v = c.values[static_cast<size_t>(slot)].data() +
                              Start(row, o.stride, o.hits, o.stride / o.hits, sample);
            if (o.list) {
                if (o.integer) {
                    // m_ints is a member so that its memory is reused from feature to feature;
                    // SetField wants an array of int, and the chunk holds doubles.
                    m_ints.resize(static_cast<size_t>(o.perFid));
                    for (int64_t k = 0; k < o.perFid; ++k) m_ints[static_cast<size_t>(k)] = static_cast<int>(v[k]);
                    f->SetField(field, static_cast<int>(o.perFid), m_ints.data());
                } else {
                    f->SetField(field, static_cast<int>(o.perFid), v);
                }
                continue;
            }
            // List fields, whose value is -1, have left the loop by now, so this index is a real
            // position.
            const double x = v[o.value];
            if (o.integer)
                f->SetField(field, static_cast<int>(x));
            else if (std::isnan(x))
                f->SetFieldNull(field);
            else
                f->SetField(field, x);
        }
        if (m_geometry) {
            const Channel& xc = m_s->file.channels()[static_cast<size_t>(m_s->xChannel)];
            const Channel& yc = m_s->file.channels()[static_cast<size_t>(m_s->yChannel)];
            // Uses the same offset as the fields, so the point belongs to the same sample. If a
            // coordinate channel has several values per sample, the first one counts.
            const double x = c.values[static_cast<size_t>(m_slot[static_cast<size_t>(m_s->xChannel)])][static_cast<size_t>(
                Start(row, xc.ValuesPerFid(), xc.hitsPerFid, xc.arrayWidth, sample))];
            const double y = c.values[static_cast<size_t>(m_slot[static_cast<size_t>(m_s->yChannel)])][static_cast<size_t>(
                Start(row, yc.ValuesPerFid(), yc.hitsPerFid, yc.arrayWidth, sample))];
            // With a missing coordinate the feature is still made, but without geometry, and
            // FilterGeometry then turns it down if a spatial filter is set.
            if (std::isfinite(x) && std::isfinite(y)) {
                OGRPoint* p = new OGRPoint(x, y);
                p->assignSpatialReference(m_s->srs);
                // The feature takes ownership of the point.
                f->SetGeometryDirectly(p);
            }
        }
        return f;
    }

    int m_fiducial = 0;
    int m_first = 0;          // field of the first channel
    int64_t m_samples = 1;    // features per fid
    int64_t m_nextSample = 0;
    std::vector<Out> m_fields;
    std::vector<int> m_load;  // channels to read
    std::vector<int> m_slot;  // by channel: its place in a chunk, or -1
    bool m_geometry = false;
    bool m_testAttributes = false;
    // The sequential pass and GetFeature each have their own chunk, so mixing the two does not
    // force reloads of the larger one.
    Chunk m_seq, m_one;
    std::vector<int> m_ints;
};

// --- lines -------------------------------------------------------------------

class LinesLayer final : public ReadLayer {
public:
    LinesLayer(GDALDataset* ds, std::shared_ptr<Survey> s) : ReadLayer(ds, std::move(s), "lines") {
        AddKeyFields();
        static const char* const more[] = {"start_fid", "end_fid", "rows"};
        for (int k = 0; k < 3; ++k) {
            OGRFieldDefn f(more[k], OFTInteger);
            // Relies on the keys for start, end and rows being consecutive constants in this
            // order; Make writes the three fields by the same offsets.
            m_keyFields[K_START + k] = m_defn->GetFieldCount();
            m_defn->AddFieldDefn(&f);
            m_taken.insert(CPLString(more[k]).toupper());
        }
        const auto& ch = m_s->file.channels();
        for (size_t c = 0; c < ch.size(); ++c) {
            // A channel with several values per fid gets no statistics, though it may still be
            // loaded for the track.
            if (ch[c].ValuesPerFid() != 1) continue;
            Stat st;
            st.channel = static_cast<int>(c);
            // Only the minimum's index is kept, so the three fields must be added one after the
            // other, in the order minimum, maximum, mean.
            st.field = m_defn->GetFieldCount();
            const std::string name = Utf8(ch[c].name);
            for (const char* suffix : {"_min", "_max", "_mean"}) {
                OGRFieldDefn f(Unique(name + suffix, m_taken).c_str(), OFTReal);
                m_defn->AddFieldDefn(&f);
            }
            m_stats.push_back(st);
        }
        SetGeometryType(wkbLineString);
        DescribeChannels();
        SetMetadataItem("FEATURES", "one per line: its track, and the minimum, maximum and mean of each channel of one "
                                    "value per fid (NaN left out)");
        Plan();
        ResetReading();
    }

    OGRFeature* GetNextFeature() override try {
        // A flag left from an earlier call would make the first filtered-out line below look like
        // a read error.
        m_failed = false;
        for (;;) {
            // Local here, unlike in the points layer, because a line gives one feature and the
            // verdict is used up within the same turn.
            bool testAttributes = false;
            while (m_line < m_s->lineCount && !MayPass(m_line, testAttributes)) {
                if (m_failed) return nullptr;
                ++m_line;
            }
            if (m_line >= m_s->lineCount) {
                RaiseEnd();
                return nullptr;
            }
            // The line index moves on before the feature is tested, so a line the filters drop is
            // not made again.
            OGRFeature* f = Make(m_line++);
            if (f == nullptr) return nullptr;
            if ((m_poFilterGeom == nullptr || FilterGeometry(f->GetGeometryRef())) &&
                (!testAttributes || m_poAttrQuery->Evaluate(f)))
                return f;
            delete f;
        }
    } catch (const std::bad_alloc&) {
        return NoMemory<OGRFeature*>(nullptr);
    }

    OGRFeature* GetFeature(GIntBig fid) override try {
        // A feature's id is the index of its line, so only the lines that could be read have one.
        if (fid < 0 || static_cast<uint64_t>(fid) >= m_s->lineCount) return nullptr;
        return Make(static_cast<size_t>(fid));
    } catch (const std::bad_alloc&) {
        return NoMemory<OGRFeature*>(nullptr);
    }

protected:
    GIntBig Weight(const Line&) const override { return 1; }
    KeyRange Features(size_t i) const override { return KeyRange{double(i), double(i)}; }

    void Plan() override {
        const std::set<int> used = FilterFields();
        m_load.clear();
        for (Stat& st : m_stats) {
            st.wanted = false;
            // The three statistics come from the same values, so one visible or filtered field is
            // enough to load the channel.
            for (int k = 0; k < 3; ++k) st.wanted = st.wanted || !Ignored(st.field + k) || used.count(st.field + k) != 0;
            if (st.wanted) m_load.push_back(st.channel);
        }
        m_geometry = m_s->xChannel >= 0 && !m_defn->IsGeometryIgnored();
        if (m_geometry) {
            for (int c : {m_s->xChannel, m_s->yChannel})
                if (std::find(m_load.begin(), m_load.end(), c) == m_load.end()) m_load.push_back(c);
        }
        m_slot.assign(m_s->file.channels().size(), -1);
        for (size_t k = 0; k < m_load.size(); ++k) m_slot[static_cast<size_t>(m_load[k])] = static_cast<int>(k);
    }

private:
    struct Stat {
        int channel = 0;
        int field = 0;  // of its minimum; the maximum and mean follow
        bool wanted = false;
    };
    struct Sums {
        // Starting at the opposite infinities, the first value replaces both ends. They would show
        // in the fields if n were not checked before writing.
        double min = std::numeric_limits<double>::infinity();
        double max = -std::numeric_limits<double>::infinity();
        double sum = 0;
        int64_t n = 0;
    };

    // Reads the whole line chunk by chunk and keeps only running sums and the track, so memory for
    // the values stays bounded however long the line is. Each call loads afresh, so nothing
    // depends on what m_chunk held before. Returns null if a read fails.
    OGRFeature* Make(size_t i) {
        const Line& l = m_s->file.lines()[i];
        OGRFeature* f = new OGRFeature(m_defn);
        f->SetFID(static_cast<GIntBig>(i));
        SetKeys(f, l);
        const int at = m_keyFields[K_START];
        f->SetField(at, l.startFid);
        f->SetField(at + 1, l.endFid);
        f->SetField(at + 2, static_cast<GIntBig>(l.rows));
        std::vector<Sums> sums(m_load.size());
        OGRLineString* track = m_geometry ? new OGRLineString() : nullptr;
        const auto& ch = m_s->file.channels();
        const int64_t step = FidsPerChunk(m_load);
        // With a step of 1000, fids 1 to 2500 are read as 1 to 1000, 1001 to 2000 and 2001 to
        // 2500. A line without rows, or a plan without channels, reads nothing and keeps just its
        // keys.
        for (int64_t first = l.startFid; l.rows > 0 && !m_load.empty() && first <= l.endFid; first += step) {
            const int64_t last = std::min<int64_t>(l.endFid, first + step - 1);
            if (!Load(m_chunk, m_load, static_cast<int>(i), first, last)) {
                // The track is not yet owned by the feature, so both are freed here.
                delete track;
                delete f;
                return nullptr;
            }
            for (size_t k = 0; k < m_load.size(); ++k) {
                // Loaded for the track alone: a channel of several values per fid has no
                // statistics fields.
                if (ch[static_cast<size_t>(m_load[k])].ValuesPerFid() != 1) continue;
                Sums& s = sums[k];
                for (double v : m_chunk.values[k]) {
                    // NaN would spoil the sum, so it is left out of the count as well: 3, NaN, 5
                    // gives minimum 3, maximum 5 and mean 4.
                    if (std::isnan(v)) continue;
                    s.min = std::min(s.min, v);
                    s.max = std::max(s.max, v);
                    s.sum += v;
                    ++s.n;
                }
            }
            if (track != nullptr) {
                const auto& xs = m_chunk.values[static_cast<size_t>(m_slot[static_cast<size_t>(m_s->xChannel)])];
                const auto& ys = m_chunk.values[static_cast<size_t>(m_slot[static_cast<size_t>(m_s->yChannel)])];
                const int64_t xp = ch[static_cast<size_t>(m_s->xChannel)].ValuesPerFid();
                const int64_t yp = ch[static_cast<size_t>(m_s->yChannel)].ValuesPerFid();
                for (int64_t r = 0; r < m_chunk.count; ++r) {
                    // Takes the first value of each fid, stepping by the channel's own values per
                    // fid, as X and Y may differ in this.
                    const double x = xs[static_cast<size_t>(r * xp)], y = ys[static_cast<size_t>(r * yp)];
                    // A point with a missing coordinate is left out, and the track joins its
                    // neighbours directly.
                    if (std::isfinite(x) && std::isfinite(y)) track->addPoint(x, y);
                }
            }
        }
        for (const Stat& st : m_stats) {
            if (!st.wanted) continue;
            const Sums& s = sums[static_cast<size_t>(m_slot[static_cast<size_t>(st.channel)])];
            // No value was found, so the three fields stay unset instead of showing infinities and
            // a division by zero.
            if (s.n == 0) continue;
            f->SetField(st.field, s.min);
            f->SetField(st.field + 1, s.max);
            f->SetField(st.field + 2, s.sum / static_cast<double>(s.n));
        }
        if (track != nullptr) {
            track->assignSpatialReference(m_s->srs);
            // Ownership passes to the feature. The track is set even when it has no points, and
            // FilterGeometry turns an empty one down under a spatial filter.
            f->SetGeometryDirectly(track);
        }
        return f;
    }

    std::vector<Stat> m_stats;
    std::vector<int> m_load;
    std::vector<int> m_slot;
    bool m_geometry = false;
    Chunk m_chunk;
};

}  // namespace

// The caller owns the returned layer. The survey is shared, so it lives as long as a layer uses
// it, while the dataset is held as a plain pointer and must outlive the layer.
OGRLayer* NewPointsLayer(GDALDataset* ds, std::shared_ptr<Survey> survey) {
    return new PointsLayer(ds, std::move(survey));
}

// Given the same survey as the points layer, it shares the open file and the line boxes, so boxes
// found for one layer serve the other.
OGRLayer* NewLinesLayer(GDALDataset* ds, std::shared_ptr<Survey> survey) {
    return new LinesLayer(ds, std::move(survey));
}

}  // namespace gbnogr
