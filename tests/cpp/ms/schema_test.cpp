/*
 * Checks the table descriptions that schema_desc returns for the required and the complete
 * flavour. Expected column counts, column order and keywords are written out by hand, and some
 * descriptions are also compared with ones parsed from descriptor JSON. The helpers desc and
 * from_json unwrap the results, so a failed lookup is recorded as a failure and yields an empty
 * TableDesc. The last tests cover names without a schema, the names that stand for the main table,
 * and the default subtables.
 */
#include "core/ms/schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/print.hpp"

namespace tessaryl::ms {
namespace {

using tabledesc::TableDesc;

// Keeps the column order, so comparing the result checks the order as well as the names.
std::vector<std::string> names_of(const TableDesc& d) {
  std::vector<std::string> out;
  for (const auto& c : d.columns) out.push_back(c.name);
  return out;
}

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function that returns
// a value. The empty TableDesc keeps a failed lookup from being dereferenced.
TableDesc desc(std::string_view name, Flavour f) {
  auto r = schema_desc(name, f);
  EXPECT_TRUE(r.has_value()) << name;
  return r ? *r : TableDesc{};
}

// The error is read only when there is no value, since error() may not be called on a result that
// holds one.
TableDesc from_json(std::string_view text) {
  auto r = TableDesc::from_desc_json(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : TableDesc{};
}

// Column counts of the MeasurementSet definition, version 2.0.
struct Counts {
  std::string_view table;
  std::size_t required;
  // Includes the required columns, so it is never below required: MS has 39 - 21 = 18 optional
  // columns.
  std::size_t complete;
};
// The rows are in alphabetical order, and row i must match schema_table_names()[i], so a new table
// has to be inserted at its sorted place.
constexpr Counts kCounts[] = {
    {"ANTENNA", 8, 11},    {"DATA_DESCRIPTION", 3, 4}, {"DOPPLER", 4, 4},
    {"FEED", 12, 14},      {"FIELD", 9, 10},           {"FLAG_CMD", 8, 8},
    {"FREQ_OFFSET", 7, 7}, {"HISTORY", 9, 9},          {"MS", 21, 39},
    {"OBSERVATION", 9, 9}, {"POINTING", 9, 15},        {"POLARIZATION", 4, 4},
    {"PROCESSOR", 5, 6},   {"SOURCE", 10, 16},         {"SPECTRAL_WINDOW", 14, 20},
    {"STATE", 7, 7},       {"SYSCAL", 5, 25},          {"WEATHER", 3, 19},
};

TEST(MsSchema, EveryTableHasTheDefinitionsColumnCounts) {
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(schema_table_names().size(), std::size(kCounts));
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    const Counts& c = kCounts[i];
    EXPECT_EQ(schema_table_names()[i], c.table);
    EXPECT_EQ(desc(c.table, Flavour::Required).columns.size(), c.required) << c.table;
    EXPECT_EQ(desc(c.table, Flavour::Complete).columns.size(), c.complete) << c.table;
  }
}

TEST(MsSchema, CompleteFlavourStartsWithTheRequiredColumns) {
  for (std::string_view name : schema_table_names()) {
    const TableDesc req = desc(name, Flavour::Required);
    const TableDesc all = desc(name, Flavour::Complete);
    EXPECT_EQ(req.keywords, all.keywords) << name;
    // Required columns hold the same index in both flavours, so only this leading part is
    // compared; the optional columns come after it.
    for (std::size_t i = 0; i < req.columns.size(); ++i) {
      // A copy, because CATEGORY may be removed from it before the comparison.
      tabledesc::ColumnDesc c = all.columns[i];
      // The one difference: the complete main table lists its flag categories.
      if (name == "MS" && c.name == "FLAG_CATEGORY") {
        const record::RecordValue* cat = c.keywords.get("CATEGORY");
        ASSERT_NE(cat, nullptr);
        ASSERT_NE(cat->array(), nullptr);
        EXPECT_EQ(cat->array()->data.size(), 0u);
        // With the empty category list gone, the rest of the column must equal the required one.
        c.keywords.remove("CATEGORY");
      }
      EXPECT_EQ(c, req.columns[i]) << name << " " << c.name;
    }
  }
  // FLAG_CMD has 8 columns in either flavour, so here the whole descriptions can be compared.
  EXPECT_EQ(desc("FLAG_CMD", Flavour::Required), desc("FLAG_CMD", Flavour::Complete));
  // FEED grows from 12 to 14 columns, so its last two names are exactly the optional ones.
  const std::vector<std::string> feed = names_of(desc("FEED", Flavour::Complete));
  EXPECT_EQ(std::vector<std::string>(feed.end() - 2, feed.end()),
            (std::vector<std::string>{"FOCUS_LENGTH", "PHASED_FEED_ID"}));
}

TEST(MsSchema, MainTableColumnsAndVersion) {
  const TableDesc ms = desc("MS", Flavour::Required);
  // The order counts too: five columns from UVW to SIGMA come first, and the other sixteen follow
  // alphabetically.
  EXPECT_EQ(
      names_of(ms),
      (std::vector<std::string>{
          "UVW",      "FLAG",     "FLAG_CATEGORY", "WEIGHT",         "SIGMA",        "ANTENNA1",
          "ANTENNA2", "ARRAY_ID", "DATA_DESC_ID",  "EXPOSURE",       "FEED1",        "FEED2",
          "FIELD_ID", "FLAG_ROW", "INTERVAL",      "OBSERVATION_ID", "PROCESSOR_ID", "SCAN_NUMBER",
          "STATE_ID", "TIME",     "TIME_CENTROID"}));
  const record::RecordValue* v = ms.keywords.get("MS_VERSION");
  ASSERT_NE(v, nullptr);
  // The version has to be held as a double; a value of another type gives a null pointer here.
  ASSERT_NE(v->get_if<double>(), nullptr);
  EXPECT_EQ(*v->get_if<double>(), 2.0);
  EXPECT_EQ(ms.keywords.size(), 1u);
  EXPECT_EQ(desc("ANTENNA", Flavour::Required).keywords.size(), 0u);
  EXPECT_EQ(names_of(desc("MS", Flavour::Complete)).back(), "CORRECTED_WEIGHT_SPECTRUM");
}

// The generated descriptions equal what the descriptor JSON form of the
// definition gives, written out here by hand.
TEST(MsSchema, GeneratedDescriptionsEqualTheirJsonForm) {
  // Shared by the columns below. It ends in a comma because more fields follow it in each column
  // object.
  const std::string col =
      R"("dataManagerType":"StandardStMan","dataManagerGroup":"StandardStMan",)";
  // Describes the whole table, so full equality is checked. The three trailing names that start
  // with an underscore are table-level entries, not columns.
  const std::string doppler =
      R"({"DOPPLER_ID":{"valueType":"int",)" + col +
      R"("option":0,"maxlen":0,"comment":"Doppler tracking id","keywords":{}},)"
      R"("SOURCE_ID":{"valueType":"int",)" +
      col +
      R"("option":0,"maxlen":0,"comment":"Source id, pointer to SOURCE table","keywords":{}},)"
      R"("TRANSITION_ID":{"valueType":"int",)" +
      col +
      R"("option":0,"maxlen":0,"comment":"Transition id, index into list of transitions","keywords":{}},)"
      R"("VELDEF":{"valueType":"double",)" +
      col +
      R"("option":0,"maxlen":0,"comment":"Velocity definition of the Doppler shift",)"
      R"("keywords":{"QuantumUnits":["m/s"],"MEASINFO":{"type":"doppler","Ref":"RADIO"}}},)"
      R"("_define_hypercolumn_":{},"_keywords_":{},"_private_keywords_":{}})";
  EXPECT_EQ(desc("DOPPLER", Flavour::Required), from_json(doppler));
  EXPECT_EQ(desc("DOPPLER", Flavour::Complete), from_json(doppler));

  // One piece uses the raw string delimiter j because its comment text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::string ms_head =
      R"({"UVW":{"valueType":"double",)" + col +
      R"j("option":5,"maxlen":0,"comment":"Vector with uvw coordinates (in meters)","ndim":1,)j"
      R"("shape":[3],"_c_order":true,"keywords":{"QuantumUnits":["m","m","m"],)"
      R"("MEASINFO":{"type":"uvw","Ref":"ITRF"}}},)"
      R"("FLAG":{"valueType":"boolean",)" +
      col +
      R"("option":0,"maxlen":0,"comment":"The data flags, array of bools with same shape as data",)"
      R"("ndim":2,"_c_order":true,"keywords":{}},)"
      R"("_keywords_":{"MS_VERSION":2.0}})";
  // Holds only the first two columns of the main table, so keywords and columns are compared one
  // by one instead of the whole description.
  const TableDesc head = from_json(ms_head);
  const TableDesc ms = desc("MS", Flavour::Required);
  EXPECT_EQ(ms.keywords, head.keywords);
  EXPECT_EQ(ms.columns[0], head.columns[0]);
  EXPECT_EQ(ms.columns[1], head.columns[1]);

  // TabRefTypes and TabRefCodes are parallel lists of ten: REST pairs with 0, CMB with 8 and
  // Undefined with 64.
  const std::string chan_freq =
      R"({"CHAN_FREQ":{"valueType":"double",)" + col +
      R"("option":0,"maxlen":0,"comment":"Center frequencies for each channel in the data matrix",)"
      R"("ndim":1,"_c_order":true,"keywords":{"QuantumUnits":["Hz"],"MEASINFO":{)"
      R"("type":"frequency","VarRefCol":"MEAS_FREQ_REF","TabRefTypes":["REST","LSRK","LSRD",)"
      R"("BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"],)"
      R"("TabRefCodes":[0,1,2,3,4,5,6,7,8,64]}}}})";
  EXPECT_EQ(desc("SPECTRAL_WINDOW", Flavour::Required).columns[1], from_json(chan_freq).columns[0]);
}

TEST(MsSchema, UnknownNamesAreErrors) {
  // The lookup is case-sensitive and does not resolve "main"; that alias is handled by
  // ms_table_name.
  for (std::string_view name : {"ms", "antenna", "main", "SOURCE_MODEL", ""}) {
    for (Flavour f : {Flavour::Required, Flavour::Complete}) {
      auto r = schema_desc(name, f);
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().kind(), MsError::Kind::NoSchema);
      EXPECT_EQ(r.error().message(), "descriptor for " + std::string(name) +
                                         " could not be read from the vendored schema");
    }
  }
}

TEST(MsSchema, MainIsAnAliasOfTheMainTable) {
  const TableDesc ms = desc("MS", Flavour::Required);
  // No name at all and "main" in different letter cases lead to MS.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>(), std::optional<std::string_view>("main"),
        std::optional<std::string_view>("MAIN"), std::optional<std::string_view>("Main"),
        std::optional<std::string_view>("MS")}) {
    EXPECT_EQ(ms_table_name(name), "MS");
    auto r = required_ms_desc(name);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, ms);
  }
  // Only the whole word is an alias; other names come back unchanged.
  EXPECT_EQ(ms_table_name("mains"), "mains");
  EXPECT_EQ(ms_table_name("ANTENNA"), "ANTENNA");
  // "ms" is not an alias either, so it reaches the case-sensitive lookup as it is and fails.
  EXPECT_FALSE(required_ms_desc("ms").has_value());
}

TEST(MsSchema, DefaultSubtablesAreSchemaTables) {
  const auto subs = default_subtable_names();
  // Twelve of the eighteen schema tables are default subtables.
  EXPECT_EQ(subs.size(), 12u);
  for (std::string_view name : subs) EXPECT_TRUE(schema_desc(name, Flavour::Required).has_value());
}

}  // namespace
}  // namespace tessaryl::ms
