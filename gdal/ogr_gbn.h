// The GDAL vector driver GBN: survey files read through the format core and
// written through its writer. A dataset owns its own core reader; GDAL
// datasets are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gbn/core/byte_source.h"
#include "gbn/core/file.h"
#include "ogrsf_frmts.h"

namespace gbnogr {

// GDAL's virtual files as the core's byte source, so /vsicurl/, /vsizip/ and
// the rest need nothing more. Counts what it reads, for the filters' tests.
class VsiSource final : public gbn::core::ByteSource {
public:
    explicit VsiSource(VSILFILE* fp) : m_fp(fp) {}
    ~VsiSource() override;
    VsiSource(const VsiSource&) = delete;
    VsiSource& operator=(const VsiSource&) = delete;
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;
    int64_t bytes() const { return m_bytes; }

private:
    VSILFILE* m_fp;
    int64_t m_pos = -1;
    int64_t m_bytes = 0;
};

// A text of the file (GBK) in UTF-8; bytes that are neither shown as \xNN.
std::string Utf8(const std::string& gbk);

struct Box {
    double minX, minY, maxX, maxY;
    bool empty;
};

// What both layers read: the file, its coordinate channels and CRS, and the
// lines' boxes once someone asks for them.
struct Survey {
    std::unique_ptr<VsiSource> source;
    gbn::core::File file;
    size_t lineCount = 0;  // lines that can be read; fewer than the file's when it is cut short
    std::string fault;     // why the rest could not be read
    int xChannel = -1, yChannel = -1;
    std::string coordinatesFrom;  // how they were found, for the metadata
    OGRSpatialReference* srs = nullptr;
    std::string crsText;  // as the file gave it
    bool splitArrays = false;
    bool perSample = false;  // a feature per sample rather than per fid
    bool boxesDone = false;
    bool boxesFailed = false;
    std::vector<Box> boxes;

    ~Survey();
    // Reads X and Y of every line once; false (with the error raised) when a line cannot be read.
    bool LineBoxes();
    // Raises the core's error as GDAL's, with where it happened; gives its text in UTF-8.
    std::string Raise(const gbn::core::Error& e) const;
    // Index in lines() of the line holding global row `row`, or -1.
    int LineOfRow(int64_t row) const;
};

// The names every layer gives the line's keys.
// The line's values an attribute filter can be decided on: the four keys
// both layers have, then what the index knows of a line (the `lines`
// layer's fid range and rows; the fiducials of `points`), and the feature
// ids a line's features have.
enum KeyField { K_LINE, K_LINE_TYPE, K_FLIGHT, K_DATE, K_NAMED, K_START = K_NAMED, K_END, K_ROWS, K_FIDUCIAL, K_FEATURE, K_COUNT };
extern const char* const KEY_NAMES[K_NAMED];

// Whether a line passes the line-level part of an attribute filter: NO,
// YES, or MAYBE when it depends on more than the line's keys.
enum class Decision { No, Yes, Maybe };
// What each key of the line's features is: a value, or the range its features span.
struct KeyRange {
    double lo, hi;
};
struct LineKeys {
    KeyRange key[K_COUNT];
};
// `keyFields[k]` is the index in the layer of key k (for K_FEATURE, that of
// OGR's FID special field), -1 for none.
Decision DecideLine(const swq_expr_node* expr, const LineKeys& keys, const int keyFields[K_COUNT]);

class ReadLayer;
OGRLayer* NewPointsLayer(GDALDataset* ds, std::shared_ptr<Survey> survey);
OGRLayer* NewLinesLayer(GDALDataset* ds, std::shared_ptr<Survey> survey);

class Dataset final : public GDALDataset {
public:
    Dataset() = default;
    ~Dataset() override;
    bool Open(GDALOpenInfo* info);
    bool StartWriting(const char* name, char** options);

    int GetLayerCount() override { return static_cast<int>(m_layers.size()); }
    OGRLayer* GetLayer(int i) override;
    int TestCapability(const char* cap) override;
    const char* GetMetadataItem(const char* name, const char* domain) override;
    OGRLayer* ICreateLayer(const char* name, OGRSpatialReference* srs, OGRwkbGeometryType type,
                           char** options) override;
    void FlushCache(bool atClosing) override;

private:
    std::shared_ptr<Survey> m_survey;
    std::vector<std::unique_ptr<OGRLayer>> m_layers;
    bool m_writing = false;
    std::string m_path;
    std::string m_ioBytes;
};

// The writing side: one point layer spooled, then written whole at close.
OGRLayer* NewWriteLayer(GDALDataset* ds, const std::string& path, const char* name, const OGRSpatialReference* srs,
                        OGRwkbGeometryType type, char** options);
// Writes what the layer holds; false (error raised, no file left) on failure.
bool FinishWriteLayer(OGRLayer* layer);
// The write fails: nothing will be made.
void AbandonWriteLayer(OGRLayer* layer);

}  // namespace gbnogr
