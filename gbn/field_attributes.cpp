// The host's field attributes of an opened GBN file: saved templates first,
// else built from the channel's scan format and definition.
#include <cstdlib>
#include <cstring>

#include "gbn/core/class_table.h"
#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/core/unique_names.h"

namespace {

// Compares two names of at most `size` bytes, ignoring ASCII case.
bool SameName(const char* a, const char* b, size_t size) {
    // Both arguments are fixed-size name fields that need not end in a zero, so the loop is
    // bounded by size and neither name is read past it.
    for (size_t i = 0; i < size; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
        // The two bytes are equal here, so a zero ends both names at once. What lies after the
        // terminator does not count.
        if (x == 0) return true;
    }
    return true;
}

// Goes through unsigned types so the cut is by bits alone: 65546 (0x1000A) gives 10, and 65535
// gives -1.
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu)); }

}  // namespace

// Runs as the host's build step, after GetFileFormat has filled ScanFields and GBNFields. Entry c
// of the scan fields, the channel table and the attributes is the same channel, which is why one
// index serves all three.
void CGBNFile::CreateFieldAttibute() {
    _FieldFormat* scan = FileStruct.ScanFields;
    for (int c = 0; c < ChannelCount; ++c) {
        if (scan[c].HitsPerFid > MaxHits) MaxHits = scan[c].HitsPerFid;
        if (scan[c].Channels > MaxChannels) MaxChannels = scan[c].Channels;
    }
    // The loop further down fills only the first ChannelCount entries; the extra ones keep the
    // zeros calloc gave them.
    FieldCount = ChannelCount + (ExtraFieldCount > 0 ? ExtraFieldCount : 0);
    // At least one slot is asked for, because calloc of zero items may return null and a file
    // without channels would then look like a lack of memory.
    const size_t slots = static_cast<size_t>(FieldCount > 0 ? FieldCount : 1);
    FieldAttributes = static_cast<_FieldAttribute*>(std::calloc(slots, sizeof(_FieldAttribute)));
    FieldExtras = static_cast<unsigned char*>(std::calloc(slots, FIELD_EXTRA_BYTES));
    // out of memory the open fails for want of attributes
    auto dropAttributes = [this]() {
        // Either pointer may be null here, which free accepts. The count goes to zero along with
        // the arrays, so it never promises entries that are gone.
        std::free(FieldAttributes);
        std::free(FieldExtras);
        FieldAttributes = nullptr;
        FieldExtras = nullptr;
        FieldCount = 0;
        ReportError(QXERR_NO_MEMORY);
    };
    if (FieldAttributes == nullptr || FieldExtras == nullptr) {
        dropAttributes();
        return;
    }
    std::unordered_set<std::string> taken;
    for (int c = 0; c < ChannelCount; ++c) {
        _FieldAttribute& a = FieldAttributes[c];
        _FieldFormat& s = scan[c];
        _GBNField& g = *GBNFields[c];
        bool matched = false;
        // The first matching template wins, so their order matters. A channel matches by the
        // template's source name or by the name the template gives it.
        for (int t = 0; t < TemplateCount && FieldTemplates != nullptr; ++t) {
            const _FieldTemplate& tpl = FieldTemplates[t];
            if (SameName(s.Name, tpl.SourceName, sizeof tpl.SourceName) ||
                SameName(s.Name, tpl.Attribute.Name, sizeof tpl.Attribute.Name)) {
                // Takes the whole saved attribute, type and visibility included. The steps after
                // the branch still replace its hits, channels, display format and source, and may
                // change its name and class code.
                std::memcpy(&a, &tpl.Attribute, sizeof a);
                matched = true;
                break;
            }
        }
        if (!matched) {
            std::memcpy(a.Name, s.Name, sizeof a.Name);
            a.DataType = s.DataType;
            a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(a.DataType));
            a.Visible = 1;
            a.AttrReserved1 = 0;
            a.AttrReserved2 = 0;
            a.AttrReserved3 = 0;
            a.ClassCode = 0;
            char* value = g.AttrValues[GBN_SLOT_CLASS];
            if (value[0] != 0) {
                // the stored value keeps the upper-case form
                for (int i = 0; i < GBN_ATTR_VALUE_BYTES && value[i] != 0; ++i)
                    if (value[i] >= 'a' && value[i] <= 'z') value[i] = static_cast<char>(value[i] - 'a' + 'A');
                // The value may fill all 128 bytes with no terminator, so the copy has one byte
                // more to hold the zero that the lookup needs.
                char name[GBN_ATTR_VALUE_BYTES + 1];
                std::memcpy(name, value, GBN_ATTR_VALUE_BYTES);
                name[GBN_ATTR_VALUE_BYTES] = 0;
                a.ClassCode = GbnClassCode(name);
            }
        }
        // A copied name may fill its field, and DelAllBlank needs a terminated string. Blanks go
        // before the uniqueness test, so that two names differing only in blanks are seen as the
        // same.
        a.Name[sizeof a.Name - 1] = 0;
        DelAllBlank(a.Name);
        // two channels can match one template: each still needs a name of its own
        if (!MakeNameUnique(a.Name, c, taken)) {
            dropAttributes();
            return;
        }
        // Set for matched channels too: the sample layout and display format come from the opened
        // file, not from a template saved earlier.
        a.HitsPerFid = s.HitsPerFid;
        a.Channels = s.Channels;
        a.ShowWidth = Low16(g.ShowWidth);
        a.ShowDecimals = Low16(g.ShowDecimals);
        a.FieldSource = 5;
        // The larger code goes to both records so that they agree: a scan code of 0 and a template
        // code of 3 leave 3 in each.
        const int16_t k = s.ClassCode > a.ClassCode ? s.ClassCode : a.ClassCode;
        s.ClassCode = k;
        a.ClassCode = k;
    }
}
