/*
 * Describes, for each command, the fields of its records and how a table shows them. A column
 * pairs a field name with a table width; width 0 leaves the field out of the table, while JSON and
 * CSV still carry it. The flag after the columns asks for a table with one field a line. Where it
 * is false, column groups follow, in the order a narrow table keeps them. Each accessor builds its
 * schema on the first call and hands out a reference to it. ReadSchema and WatchSchema share one
 * list of reading fields, and SetDryRunSchema is derived from SetSchema.
 */
#include "reading/schemas.h"

#include <string>
#include <vector>

namespace hart::reading {
namespace {

// The fields of a reading (read and watch): command 3, then command 9.
std::vector<Column> ReadingColumns() {
  // Twelve fields to begin with, then 16 for the device variables, response_text and eight unit
  // codes: 12 + 16 + 1 + 8 = 37. Ten of them have a width and reach a table.
  std::vector<Column> columns = {
      {"long_address", 0},
      {"response_code", 13},
      {"pv", 10},
      {"pv_unit", 11},
      {"loop_current_ma", 15},
      {"sv", 10},
      {"sv_unit", 11},
      {"tv", 10},
      {"tv_unit", 11},
      {"qv", 10},
      {"qv_unit", 11},
      {"device_status", 0},
  };
  // Stable names that outlive the strings of a loop: one static table.
  static const char* const kDeviceVariableFields[kReadDeviceVariables][4] = {
      {"dv0_value", "dv0_unit", "dv0_status", "dv0_limit"},
      {"dv1_value", "dv1_unit", "dv1_status", "dv1_limit"},
      {"dv2_value", "dv2_unit", "dv2_status", "dv2_limit"},
      {"dv3_value", "dv3_unit", "dv3_status", "dv3_limit"},
  };
  // Row by row: dv0_value, dv0_unit, dv0_status, dv0_limit, then dv1_value and so on. The array
  // bound is kReadDeviceVariables: raising it without adding a row leaves null pointers in the new
  // row, and this loop would push them as names. The unit codes below are written out by hand and
  // need the same extension.
  for (const auto& fields : kDeviceVariableFields) {
    for (const char* field : fields) columns.push_back({field, 0});
  }
  // Added later, so at the end: the response code in words, and the unit
  // codes beside the names.
  columns.push_back({"response_text", 0});
  // One code for each unit name above, in the same order. Width 0 leaves the table with the names
  // alone.
  for (const char* field : {"pv_unit_code", "sv_unit_code", "tv_unit_code", "qv_unit_code",
                            "dv0_unit_code", "dv1_unit_code", "dv2_unit_code", "dv3_unit_code"}) {
    columns.push_back({field, 0});
  }
  // A field pushed just before this return becomes the last one of a watch, but in a read it lands
  // ahead of ok and error and moves those two along.
  return columns;
}

// The columns of a reading that a narrow table keeps first: the value and
// its unit, the loop current, the response code that says whether the
// values are any, then the other variables.
const std::vector<std::vector<const char*>> kReadingKeep = {
    {"pv", "pv_unit"}, {"loop_current_ma"}, {"response_code"},
    {"sv", "sv_unit"}, {"tv", "tv_unit"},   {"qv", "qv_unit"},
};

// Puts `rest` behind `first` and fixes the flag to false, so what is joined here is never a table
// of one field a line. Names are not compared: one that stands in both lists would appear twice in
// the schema.
Schema Joined(std::vector<Column> first, const std::vector<Column>& rest,
              std::vector<std::vector<const char*>> keep) {
  first.insert(first.end(), rest.begin(), rest.end());
  return Schema{first, false, std::move(keep)};
}

// Order is priority here, so the groups of `first` outrank those of `rest`. `first` is taken by
// value and extended as a copy, which leaves a shared list such as kReadingKeep as it was.
// {{"target"}} and the six groups of kReadingKeep give seven, target leading.
std::vector<std::vector<const char*>> Then(std::vector<std::vector<const char*>> first,
                                           const std::vector<std::vector<const char*>>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace

// Seven of the fifteen fields have a width, and each of the seven also stands in a keep group. The
// other tables with keep groups in this file hold to the same pairing, so a field that is given a
// width needs a group too. The two orders are independent: tag is the fourteenth column but the
// second to be kept.
const Schema& ScanSchema() {
  // No width in a table with keep groups is smaller than the column's own name: long_address has
  // twelve characters and gets 12.
  static const Schema schema{{
                                 {"port", 0},
                                 {"address", 7},
                                 {"long_address", 12},
                                 {"manufacturer_id", 0},
                                 {"manufacturer", 16},
                                 {"device_type", 11},
                                 {"device_id", 9},
                                 {"universal_revision", 0},
                                 {"device_revision", 0},
                                 {"software_revision", 0},
                                 {"hardware_revision", 0},
                                 {"preambles", 0},
                                 {"flags", 0},
                                 {"tag", 8},
                                 {"long_tag", 20},
                             },
                             false,
                             {{"address"},
                              {"tag"},
                              {"long_address"},
                              {"manufacturer"},
                              {"device_type"},
                              {"device_id"},
                              {"long_tag"}}};
  // The static lives until the program exits, so a caller may hold on to the reference. It is
  // shared by all callers, hence const.
  return schema;
}

// With one field a line a width has no size to give: 1 means shown and 0 means left out. Only
// range_unit_code is left out, and it stands last, not beside range_unit, because new fields go at
// the end.
const Schema& InfoSchema() {
  // The keep groups are omitted and so start out empty: columns that do not stand side by side
  // need no order of dropping.
  static const Schema schema{{
                                 {"port", 1},
                                 {"address", 1},
                                 {"long_address", 1},
                                 {"manufacturer_id", 1},
                                 {"manufacturer", 1},
                                 {"device_type", 1},
                                 {"device_id", 1},
                                 {"universal_revision", 1},
                                 {"device_revision", 1},
                                 {"software_revision", 1},
                                 {"hardware_revision", 1},
                                 {"physical_signaling", 1},
                                 {"flags", 1},
                                 {"preambles", 1},
                                 {"reply_preambles", 1},
                                 {"device_variables", 1},
                                 {"configuration_change_counter", 1},
                                 {"tag", 1},
                                 {"descriptor", 1},
                                 {"date", 1},
                                 {"message", 1},
                                 {"final_assembly_number", 1},
                                 {"range_unit", 1},
                                 {"upper_range_value", 1},
                                 {"lower_range_value", 1},
                                 {"transfer_function", 1},
                                 {"damping_s", 1},
                                 {"write_protected", 1},
                                 {"alarm_selection", 1},
                                 {"device_status", 1},
                                 {"long_tag", 1},
                                 {"additional_status", 1},
                                 {"range_unit_code", 0},
                             },
                             true};
  return schema;
}

// The record is port and target, the 37 fields of the reading, then ok and error: 41 in all.
const Schema& ReadSchema() {
  // Whether the reading was taken and why not came later than the reading's
  // fields, so they follow them (JSON and CSV only: the table's response
  // code says it).
  static const Schema schema = [] {
    // A copy of its own, so the two fields can be added for this schema alone. They cannot move
    // into ReadingColumns, because WatchSchema names ok and error itself and would then carry both
    // twice.
    std::vector<Column> columns = ReadingColumns();
    columns.push_back({"ok", 0});
    columns.push_back({"error", 0});
    // kReadingKeep is built when this file's globals are initialised, and it is copied here on the
    // first call. That call must therefore not come from the initialiser of a global in another
    // file.
    return Joined({{"port", 0}, {"target", 8}}, columns, Then({{"target"}}, kReadingKeep));
  }();
  return schema;
}

// Five leading fields and the 37 of the reading make 42. Here ok has a width, unlike in
// ReadSchema, and it is kept ahead of response_code. kReadingKeep has no place for it between
// loop_current_ma and response_code, so the groups are spelled out again: a change to the
// priorities there has to be repeated here.
const Schema& WatchSchema() {
  // A watch keeps its time first, then the reading, then whether it failed.
  static const Schema schema =
      Joined({{"time", 24}, {"port", 0}, {"target", 8}, {"ok", 5}, {"error", 0}}, ReadingColumns(),
             Then({{"time"}, {"target"}, {"pv", "pv_unit"}, {"loop_current_ma"}, {"ok"}},
                  {{"response_code"}, {"sv", "sv_unit"}, {"tv", "tv_unit"}, {"qv", "qv_unit"}}));
  return schema;
}

// One field a line again, with 1 and 0 as the only widths: eleven fields are shown, and values is
// left to JSON and CSV.
const Schema& CmdSchema() {
  static const Schema schema{{
                                 {"port", 1},
                                 {"target", 1},
                                 {"long_address", 1},
                                 {"command", 1},
                                 {"request", 1},
                                 {"response_code", 1},
                                 {"response_kind", 1},
                                 {"response_text", 1},
                                 {"device_status", 1},
                                 {"data", 1},
                                 {"decoded", 1},
                                 {"values", 0},
                             },
                             true};
  return schema;
}

// The seven visible widths add up to 83 (5 + 4 + 7 + 15 + 11 + 9 + 32), of which tag alone takes
// 32. It is still the second group to be kept, while manufacturer_id is the last.
const Schema& IoSchema() {
  static const Schema schema{{
                                 {"port", 0},
                                 {"index", 5},
                                 {"card", 4},
                                 {"channel", 7},
                                 {"manufacturer_id", 15},
                                 {"device_type", 11},
                                 {"device_id", 9},
                                 {"universal_revision", 0},
                                 {"tag", 32},
                                 {"device_revision", 0},
                                 {"device_profile", 0},
                                 {"distributor", 0},
                                 {"max_cards", 0},
                                 {"max_channels_per_card", 0},
                                 {"max_sub_devices_per_channel", 0},
                                 {"devices_detected", 0},
                                 {"max_delayed_responses", 0},
                                 {"master_mode", 0},
                                 {"retry_count", 0},
                             },
                             false,
                             {{"index"},
                              {"tag"},
                              {"card"},
                              {"channel"},
                              {"device_type"},
                              {"device_id"},
                              {"manufacturer_id"}}};
  return schema;
}

// Seven of fifteen fields are visible, 86 wide together. The keep order departs from the column
// order: decoded comes before long_address and master, so a narrow table holds on to what was said
// longer than to the full address.
const Schema& ListenSchema() {
  static const Schema schema{
      {
          {"time", 24},
          {"kind", 7},
          {"master", 9},
          {"burst_mode", 0},
          {"address", 7},
          {"long_address", 12},
          {"command", 7},
          {"byte_count", 0},
          {"response_code", 0},
          {"device_status", 0},
          {"data", 0},
          {"decoded", 20},
          {"damage", 0},
          {"preambles", 0},
          {"values", 0},
      },
      false,
      {{"time"}, {"kind"}, {"address"}, {"command"}, {"decoded"}, {"long_address"}, {"master"}}};
  return schema;
}

// The names are also matched as text in SetDryRunSchema, so one changed only here would silently
// drop out of the dry run's table. In the keep order new, ok and read_back come before old,
// although old is the earlier column.
const Schema& SetSchema() {
  static const Schema schema{{
                                 {"port", 0},
                                 {"target", 8},
                                 {"long_address", 0},
                                 {"field", 21},
                                 {"old", 12},
                                 {"new", 12},
                                 {"read_back", 12},
                                 {"ok", 5},
                                 {"command", 0},
                                 {"sent", 0},
                                 {"response_code", 0},
                                 {"response_text", 0},
                                 {"error", 0},
                                 {"request", 0},
                                 {"frame", 0},
                                 {"old_unit_code", 0},
                                 {"new_unit_code", 0},
                                 {"read_back_unit_code", 0},
                             },
                             false,
                             {{"field"}, {"new"}, {"ok"}, {"read_back"}, {"old"}, {"target"}}};
  return schema;
}

// Taking the columns from SetSchema keeps both records the same field for field: a field added to
// set appears here too, hidden from the table until its name joins the list below.
const Schema& SetDryRunSchema() {
  // The fields of set, one a line: what would be written, and its frame.
  static const Schema schema = [] {
    // The columns are copied, so the widths changed below do not reach SetSchema.
    Schema dry{SetSchema().columns, true};
    for (Column& column : dry.columns) {
      // Made a std::string so that == compares the text; on plain character pointers it would
      // compare addresses.
      const std::string name = column.name;
      const bool shown = name == "target" || name == "field" || name == "old" || name == "new" ||
                         name == "command" || name == "frame";
      // Replaces the width of every column: field goes from 21 to 1, frame from 0 to 1, and
      // read_back from 12 to 0, as a dry run has nothing to read back.
      column.tableWidth = shown ? 1 : 0;
    }
    return dry;
  }();
  return schema;
}

// All ten fields have a width, 141 together, so the keep order matters most here. by_id is the
// second column and the widest at 30, yet the last to be kept. vendor_id and product_id form one
// group because either number says little without the other.
const Schema& PortsSchema() {
  static const Schema schema{{
                                 {"device", 12},
                                 {"by_id", 30},
                                 {"driver", 10},
                                 {"vendor_id", 9},
                                 {"product_id", 10},
                                 {"manufacturer", 12},
                                 {"product", 20},
                                 {"serial", 10},
                                 {"can_open", 8},
                                 {"why_not", 20},
                             },
                             false,
                             {{"device"},
                              {"can_open"},
                              {"driver"},
                              {"vendor_id", "product_id"},
                              {"product"},
                              {"why_not"},
                              {"manufacturer"},
                              {"serial"},
                              {"by_id"}}};
  return schema;
}

// Nine of eighteen fields are visible. requests and responses share a group, so they are ranked
// together, and connected and flags are kept ahead of disconnected.
const Schema& AuditSchema() {
  static const Schema schema{{
                                 {"port", 0},
                                 {"record", 6},
                                 {"client", 16},
                                 {"client_port", 11},
                                 {"server_port", 0},
                                 {"connected", 24},
                                 {"disconnected", 24},
                                 {"open", 0},
                                 {"flags", 24},
                                 {"status_flags", 0},
                                 {"requests", 8},
                                 {"responses", 9},
                                 {"publishes", 9},
                                 {"config_changes_at_start", 0},
                                 {"config_changes_at_end", 0},
                                 {"server_start", 0},
                                 {"server_status_flags", 0},
                                 {"sessions_since_start", 0},
                             },
                             false,
                             {{"record"},
                              {"client"},
                              {"connected"},
                              {"flags"},
                              {"disconnected"},
                              {"requests", "responses"},
                              {"client_port"},
                              {"publishes"}}};
  return schema;
}

}  // namespace hart::reading
