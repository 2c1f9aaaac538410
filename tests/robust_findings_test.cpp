// Files that did not come through whole, found by the fuzzer and the
// reference parse: channels the host cannot tell apart by name, also once a
// template renames them, a name that fills its field, increments of 1/hits
// that do not give hits back, lines of no fids, and flight dates a save
// could not keep. Each is the smallest file that shows the fault.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "host/qxbase.h"
#include "robust_model.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/host_fixture.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

namespace {

class RobustFindings : public gbntest::CleanHostTest {
protected:
    // Opens `bytes`, saves every field, opens the copy: both must read back
    // as the reference parse of `bytes` says.
    void ExpectSavedWhole(const Bytes& bytes) {
        robust::Model want;
        std::string why;
        ASSERT_TRUE(robust::ReferenceParse(bytes, want, nullptr, &why)) << why;
        void* h = nullptr;
        ASSERT_EQ(OpenGDB(&h, dir.Write("in.gbn", bytes).c_str(), 0), 1) << QXHost_LastErrorText();
        robust::Model got;
        EXPECT_TRUE(robust::ReadThroughEntries(h, got, &why)) << why;
        EXPECT_EQ(robust::Diff(want, got), "");
        std::vector<_FieldAttribute> fields(want.fields.size() + 1);
        const int count = GetFieldAttributeList(h, fields.data(), static_cast<int>(want.fields.size()));
        _OutProfileForm form{};
        const std::string copy = dir.Path("copy.gbn");
        const bool saved = SaveAsProfile(h, copy.c_str(), count, fields.data(), &form);
        EXPECT_TRUE(saved) << "the save fails: " << QXHost_LastErrorText();
        void* h2 = nullptr;
        if (saved && OpenGDB(&h2, copy.c_str(), 0) == 1) {
            robust::Model again;
            EXPECT_TRUE(robust::ReadThroughEntries(h2, again, &why)) << why;
            EXPECT_EQ(robust::Diff(want, again), "");
            EXPECT_TRUE(CloseGDB(&h2));
        } else if (saved) {
            ADD_FAILURE() << "the copy does not open: " << QXHost_LastErrorText();
        }
        EXPECT_TRUE(CloseGDB(&h));
    }
};

// The host finds fields by name, so two channels of one name, or one of no
// name, cannot each be read: the open must refuse such a file or give every
// channel a name of its own.
TEST_F(RobustFindings, ChannelsTheHostCannotTellApartByName) {
    const std::string longA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234_first";
    const std::string longB = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234_second";
    struct Case {
        const char* what;
        std::string first, second;
    };
    const Case cases[] = {
        {"a name of blanks only", "MAG", "   "},
        {"an empty name", "MAG", ""},
        {"the same name twice", "MAG", "MAG"},
        {"the same once blanks are removed", "MAG", "M A G"},
        {"the same first 31 characters", longA, longB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbnBuilder b;
        b.Header().Def(c.first, 3).Def(c.second, 3);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        b.Block(0, 3, 0.0, 1.0, std::vector<int32_t>{11, 12});
        b.Block(1, 3, 0.0, 1.0, std::vector<int32_t>{21, 22}).End();
        QXHost_ClearErrors();
        void* h = nullptr;
        if (OpenGDB(&h, dir.Write("names.gbn", b.bytes()).c_str(), 0) != 1) {
            EXPECT_NE(QXHost_LastErrorCode(), 0) << "refused without an error code";
            continue;
        }
        int n = 0;
        EXPECT_EQ(GetNumberOfFields(h, &n), 2);
        std::set<std::string> names;
        _LineIndex li{};
        ASSERT_TRUE(RLineInd(h, -1, &li));
        for (int i = 0; i < 2; ++i) {
            _FieldAttribute a{};
            if (!GetFieldAttribute(h, i, &a)) {
                ADD_FAILURE() << "field " << i << " cannot be reached";
                continue;
            }
            const std::string name(a.Name, strnlen(a.Name, sizeof a.Name));
            EXPECT_FALSE(name.empty()) << "field " << i;
            names.insert(name);
            int32_t v[2] = {0, 0};
            EXPECT_TRUE(RField(h, &a, 0, 1, sizeof v, v));
            EXPECT_EQ(v[0], i == 0 ? 11 : 21) << "field " << i << " (\"" << name << "\") reads another channel";
        }
        EXPECT_EQ(names.size(), 2u) << "two fields of one name";
        EXPECT_TRUE(CloseGDB(&h));
    }
}

// Templates match names in any case, so two channels whose names differ
// only in case both take one template's name.
TEST_F(RobustFindings, TemplateGivesTwoChannelsOneName) {
    _FieldTemplate tpl{};
    std::strcpy(tpl.SourceName, "MAG");
    std::strcpy(tpl.Attribute.Name, "MAG");
    tpl.Attribute.DataType = HT_INT32;
    tpl.Attribute.TypeBytes = 4;
    tpl.Attribute.Visible = 1;
    QXHost_SetFieldTemplates(&tpl, 1);
    GbnBuilder b;
    b.Header().Def("mag", 3).Def("MAG", 3);
    b.Line(1, 0, 0, 1, 2020, 1, 1);
    b.Block(0, 3, 0.0, 1.0, std::vector<int32_t>{11});
    b.Block(1, 3, 0.0, 1.0, std::vector<int32_t>{21}).End();
    void* h = nullptr;
    const int opened = OpenGDB(&h, dir.Write("tpl.gbn", b.bytes()).c_str(), 0);
    QXHost_SetFieldTemplates(nullptr, 0);
    if (opened != 1) {
        EXPECT_NE(QXHost_LastErrorCode(), 0) << "refused without an error code";
        return;
    }
    _LineIndex li{};
    ASSERT_TRUE(RLineInd(h, -1, &li));
    _FieldAttribute a[2] = {};
    ASSERT_TRUE(GetFieldAttribute(h, 0, &a[0]));
    ASSERT_TRUE(GetFieldAttribute(h, 1, &a[1]));
    EXPECT_STRNE(a[0].Name, a[1].Name);
    for (int i = 0; i < 2; ++i) {
        int32_t v = 0;
        EXPECT_TRUE(RField(h, &a[i], 0, 0, sizeof v, &v));
        EXPECT_EQ(v, i == 0 ? 11 : 21) << "field " << i << " (\"" << a[i].Name << "\") reads another channel";
    }
    EXPECT_TRUE(CloseGDB(&h));
}

// A name may fill all 64 bytes of its field with no zero after it; its
// blanks go first, and only then is it cut to 31 characters.
TEST_F(RobustFindings, NameFillingItsFieldKeepsItsLastByte) {
    const std::string name = std::string(40, ' ') + "ABCDEFGHIJKLMNOPQRSTUVWX";
    ASSERT_EQ(name.size(), 64u);
    GbnBuilder b;
    b.Header().Def(name, 3);
    b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 0.0, 1.0, std::vector<int32_t>{5}).End();
    void* h = nullptr;
    ASSERT_EQ(OpenGDB(&h, dir.Write("name.gbn", b.bytes()).c_str(), 0), 1) << QXHost_LastErrorText();
    _FieldAttribute a{};
    EXPECT_TRUE(GetFieldAttribute(h, 0, &a));
    EXPECT_STREQ(a.Name, "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_TRUE(CloseGDB(&h));
}

// A writer stores 1/hits as the fid increment. For some counts the
// reciprocal of that double lies just below the count, and cutting it to a
// whole number loses a sample per fid: the file no longer opens.
TEST_F(RobustFindings, WritersIncrementGivesBackItsSamplesPerFid) {
    for (int hits : {93, 99, 105, 117, 31895}) {
        SCOPED_TRACE(hits);
        GbnBuilder b;
        b.Header().Def("EM", 0);
        b.Line(1, 0, 0, 1, 2020, 1, 1);
        b.Block(0, 0, 10.0, 1.0 / hits, std::vector<int8_t>(2 * static_cast<size_t>(hits), 1)).End();
        ExpectSavedWhole(b.bytes());
    }
}

// A block of count 0 gives its line no fids; the reader takes such a line,
// so a save of the opened file must write it too.
TEST_F(RobustFindings, LineOfNoFidsIsSaved) {
    GbnBuilder b;
    b.Header().Def("MAG", 3);
    b.Line(1, 0, 0, 1, 2020, 1, 1).Block(0, 3, 5.0, 1.0, std::vector<int32_t>{});
    b.Line(2, 0, 0, 1, 2020, 1, 1).Block(0, 3, 10.0, 1.0, std::vector<int32_t>{7, 8}).End();
    ExpectSavedWhole(b.bytes());
}

// The reader takes any date that Year x 10000 + Month x 100 + Day keeps in
// 32 bits; the save must write back the same one.
TEST_F(RobustFindings, FlightDatesOutsideEightDigitsSurviveASave) {
    struct Case {
        int32_t year, month, day;
    };
    for (const Case& c : {Case{-1, 0, 1}, Case{0, 0, -5}, Case{12345, 6, 7}, Case{2012, 13, 99}}) {
        SCOPED_TRACE(std::to_string(c.year) + " " + std::to_string(c.month) + " " + std::to_string(c.day));
        GbnBuilder b;
        b.Header().Def("MAG", 3);
        b.Line(1, 0, 0, 4, c.year, c.month, c.day).Block(0, 3, 0.0, 1.0, std::vector<int32_t>{1}).End();
        ExpectSavedWhole(b.bytes());
    }
}

}  // namespace
