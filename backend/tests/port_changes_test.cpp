// get_port_changes's answers, applied the way the page applies them, against
// the whole list of the same scan.
#include "commands/port_changes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace tidewatch::testing {
namespace {

using nlohmann::json;

PortInfo record(Pid pid, std::string local, std::optional<std::string> remote = std::nullopt,
                std::string state = "LISTEN") {
  PortInfo info;
  info.port = 80;
  info.protocol = "TCP";
  info.pid = pid;
  info.process_name = "server" + std::to_string(pid);
  info.command = "/usr/bin/server --pid " + std::to_string(pid);
  info.state = std::move(state);
  info.start_time = "1000";
  info.local_address = std::move(local);
  info.remote_address = std::move(remote);
  info.family = "IPv4";
  return info;
}

// Both kernel socket lists are present but empty, so what an answer holds comes from the records
// alone.
SharedScan::Result scan_of(std::vector<PortInfo> records) {
  return std::make_shared<const PortScan>(PortListResult(std::move(records)),
                                          SocketListResult(std::vector<KernelSocket>{}),
                                          SocketListResult(std::vector<KernelSocket>{}));
}

// What the page holds: the records in order, each under its id.
struct Held {
  // Sent back as the next call's `since`; it says which list the difference is to be told against.
  std::uint64_t generation = 0;
  // The order is kept apart from the records because the map sorts by id, which need not be the
  // order of the list.
  std::vector<std::uint64_t> ids;
  std::map<std::uint64_t, json> by_id;

  // An id in the order without a record makes at() throw, so a wrongly applied answer fails the
  // test instead of giving a shorter list.
  json list() const {
    json out = json::array();
    for (const std::uint64_t id : ids) out.push_back(by_id.at(id));
    return out;
  }
};

// Starts from the process's members and lays the entry's own over them, so an entry that carries
// its own process_name keeps it over the shared one. The index in `process` is good only for the
// `processes` of the same answer. `id`, `at` and `process` serve the transfer and are left out,
// since the whole list has no such members.
json whole_record(const json& entry, const json& processes) {
  json out = processes.at(entry.at("process").get<std::size_t>());
  for (const auto& member : entry.items()) {
    const std::string& name = member.key();
    if (name != "id" && name != "at" && name != "process") out[name] = member.value();
  }
  return out;
}

// Takes the three forms an answer comes in: whole in columns, whole in records, or a difference.
// The first two throw away what was held; a difference is laid over it, so it must have been told
// against the generation that `held` has now.
void apply_answer(Held& held, const json& answer) {
  held.generation = answer.at("generation").get<std::uint64_t>();
  const json& processes = answer.at("processes");
  if (answer.at("full").get<bool>() && answer.contains("columns")) {
    // Clears the list and carries over the generation that was just read.
    held = Held{held.generation, {}, {}};
    const json& columns = answer.at("columns");
    // Keyed by the position in the list, because an override names its record by `at` and not by
    // id.
    std::map<std::size_t, json> overrides;
    for (const json& entry : answer.at("overrides"))
      overrides[entry.at("at").get<std::size_t>()] = entry;
    for (std::size_t index = 0; index < columns.at("id").size(); ++index) {
      // Indexing the map with a position that has no override inserts a null, which is turned into
      // an empty object for the columns to fill.
      json entry = overrides[index].is_null() ? json::object() : overrides[index];
      for (const auto& column : columns.items()) {
        // A column of few values comes as the values and a code into them per record.
        const bool coded = column.value().is_object();
        const json& values = coded ? column.value().at("codes") : column.value();
        // Columns are read side by side by position, so each must be as long as the id column; the
        // message names the one that is not.
        EXPECT_EQ(values.size(), columns.at("id").size()) << column.key();
        // For a coded column the number at this position picks the text: with values [null, "x"]
        // and codes [0, 1], record 0 gets null and record 1 gets "x". A plain column holds the
        // value itself.
        entry[column.key()] =
            coded ? column.value().at("values").at(values.at(index).get<std::size_t>())
                  : values.at(index);
      }
      const auto id = entry.at("id").get<std::uint64_t>();
      held.ids.push_back(id);
      // Column values and override members are now in one entry, so the same merge serves here as
      // for an answer in records. It also drops the override's `at`.
      held.by_id[id] = whole_record(entry, processes);
    }
    return;
  }
  if (answer.at("full").get<bool>()) {
    held = Held{held.generation, {}, {}};
    for (const json& entry : answer.at("records")) {
      const auto id = entry.at("id").get<std::uint64_t>();
      held.ids.push_back(id);
      held.by_id[id] = whole_record(entry, processes);
    }
    return;
  }
  // Removals go first: what is left in by_id is then exactly what stayed, and the pass over the
  // old order below relies on that.
  for (const json& id : answer.at("removed")) held.by_id.erase(id.get<std::uint64_t>());
  for (const json& change : answer.at("changed")) {
    // at() throws for an id the page does not hold, so a change to an unknown record cannot
    // quietly create one.
    json& target = held.by_id.at(change.at("id").get<std::uint64_t>());
    for (const auto& member : change.items()) {
      // Only the members named are replaced; the rest of the record stands as it was.
      if (member.key() != "id") target[member.key()] = member.value();
    }
  }
  // Gathered in the old order after the removals and before the additions, so it holds the
  // surviving records and no new ones.
  std::vector<std::uint64_t> stayed;
  for (const std::uint64_t id : held.ids) {
    if (held.by_id.contains(id)) stayed.push_back(id);
  }
  for (const json& entry : answer.at("added")) {
    held.by_id[entry.at("id").get<std::uint64_t>()] = whole_record(entry, processes);
  }
  // When the surviving records changed places among themselves, the answer gives the ids of the
  // whole list in order, and the places in `at` are not needed.
  if (answer.contains("order")) {
    held.ids = answer.at("order").get<std::vector<std::uint64_t>>();
    return;
  }
  // Without an order, each `at` is a place in the finished list. With 1 and 3 staying and 7 added
  // at place 1, the size is 3, 7 is set in the middle, and 1 and 3 fill the places left: 1, 7, 3.
  const std::size_t size = stayed.size() + answer.at("added").size();
  std::vector<std::uint64_t> ids(size, 0);
  std::vector<bool> taken(size, false);
  for (const json& entry : answer.at("added")) {
    const auto at = entry.at("at").get<std::size_t>();
    // at() throws for a place beyond the finished list. It also guards the unchecked write to
    // `taken`, which has the same size.
    ids.at(at) = entry.at("id").get<std::uint64_t>();
    taken[at] = true;
  }
  auto next = stayed.begin();
  for (std::size_t index = 0; index < size; ++index) {
    // The free places number as many as the records that stayed, provided that no two added
    // records share a place; `next` then ends exactly at the end of `stayed`.
    if (!taken[index]) ids[index] = *next++;
  }
  held.ids = std::move(ids);
}

// The yardstick for the tests: the records written whole by to_json, without ids or shared
// processes. Comparing parsed JSON leaves out differences in member order.
json whole_list(const std::vector<PortInfo>& records) { return json::parse(to_json(records)); }

// Each case asks twice, first for a whole list and then for the difference to a second one. The
// counts pin how the difference is told, and the applied result pins that it is right.
TEST(PortChangesTest, ChangesAppliedToTheLastAnswerGiveTheWholeList) {
  const PortInfo listener = record(10, "*:80");
  const PortInfo connection = record(10, "10.0.0.1:80", "10.0.0.2:5000", "ESTABLISHED");
  const PortInfo other = record(20, "127.0.0.1:5432");
  PortInfo closing = connection;
  closing.state = "CLOSE_WAIT";
  PortInfo counted = connection;
  counted.bytes_sent = 100;
  counted.bytes_received = 7;
  // Only bytes_sent moves, from 100 to 250. bytes_received stays at 7, so it must not appear in
  // the change.
  PortInfo counted_more = counted;
  counted_more.bytes_sent = 250;
  PortInfo reused = listener;  // pid 10 ended; a new process took its pid
  reused.start_time = "2000";
  reused.command = "/usr/bin/other";
  PortInfo renamed = other;  // lsof wrote the name otherwise for one record
  renamed.process_name = "srv";
  PortInfo elsewhere = other;
  elsewhere.local_address = "127.0.0.1:5433";
  PortInfo reexecuted = other;  // the same process, exec'd into another program
  reexecuted.command = "/usr/bin/server --upgraded";
  PortInfo supervised = other;
  supervised.supervisor = Supervisor::of_unit(Supervisor::Kind::service, "server.service");
  PortInfo reopened = connection;  // a socket of the same ends, another cookie
  reopened.cookie = 8437;

  // The three counts are the lengths of `added`, `removed` and `changed` in the second answer;
  // `reordered` says whether it carries an `order`.
  struct Case {
    const char* what;
    std::vector<PortInfo> before;
    std::vector<PortInfo> after;
    std::size_t added, removed, changed;
    bool reordered;
  };
  // A new start time makes another process, hence one removed and one added for the reused pid,
  // while a new command line with the same start time is a change. Where one of two duplicates
  // goes, `order` is expected because the first one is kept: it stood before the listener and now
  // stands after it.
  const std::vector<Case> cases = {
      {"nothing changed", {listener, other}, {listener, other}, 0, 0, 0, false},
      {"a socket added in the middle",
       {listener, other},
       {listener, connection, other},
       1,
       0,
       0,
       false},
      {"a socket removed", {listener, connection, other}, {listener, other}, 0, 1, 0, false},
      {"a state changed", {listener, connection}, {listener, closing}, 0, 0, 1, false},
      {"only the counter that moved", {counted}, {counted_more}, 0, 0, 1, false},
      {"a pid reused by a new process", {listener, other}, {reused, other}, 1, 1, 0, false},
      {"duplicates that differ by place",
       {other, listener, other},
       {listener, other, other},
       0,
       0,
       0,
       true},
      {"one of two duplicates gone", {other, listener, other}, {listener, other}, 0, 1, 0, true},
      {"a process text of one record only", {other, other}, {other, renamed}, 0, 0, 1, false},
      {"a command line changed", {listener, other}, {listener, reexecuted}, 0, 0, 1, false},
      {"a supervisor found",
       {other, listener, other},
       {supervised, listener, supervised},
       0,
       0,
       2,
       false},
      {"a cookie changed", {connection}, {reopened}, 0, 0, 1, false},
      {"the order turned",
       {listener, other, elsewhere},
       {elsewhere, other, listener},
       0,
       0,
       0,
       true},
      {"everything went", {listener, other}, {}, 0, 2, 0, false},
      {"everything came", {}, {listener, connection, other}, 3, 0, 0, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new object per case, so no case is answered against the list of another.
    PortChanges changes;
    Held held;
    const json first = json::parse(changes.answer("", std::nullopt, scan_of(test.before)));
    EXPECT_TRUE(first.at("full").get<bool>());
    apply_answer(held, first);
    EXPECT_EQ(held.list(), whole_list(test.before));
    // A copy, since applying the second answer alters the records that its changes are compared
    // with below.
    const auto ids_before = held.by_id;

    const json second = json::parse(changes.answer("", held.generation, scan_of(test.after)));
    // Ends the test on a whole answer, because the counts below are read from the members of a
    // difference.
    ASSERT_FALSE(second.at("full").get<bool>()) << second.dump();
    EXPECT_EQ(second.at("added").size(), test.added) << second.dump();
    EXPECT_EQ(second.at("removed").size(), test.removed) << second.dump();
    EXPECT_EQ(second.at("changed").size(), test.changed) << second.dump();
    EXPECT_EQ(second.contains("order"), test.reordered) << second.dump();
    for (const json& change : second.at("changed")) {
      // A change names its record and the members that moved, nothing more.
      const json& then = ids_before.at(change.at("id").get<std::uint64_t>());
      for (const auto& member : change.items()) {
        if (member.key() != "id") {
          // A member sent with the value the page already holds fails here.
          EXPECT_NE(then.at(member.key()), member.value()) << member.key();
        }
      }
    }
    apply_answer(held, second);
    EXPECT_EQ(held.list(), whole_list(test.after)) << second.dump();

    // The same list whole, in columns.
    const json in_columns = json::parse(
        PortChanges().answer("", std::nullopt, scan_of(test.after), RecordForm::columns));
    // The two whole forms exclude each other: columns come in place of records, not beside them.
    EXPECT_FALSE(in_columns.contains("records"));
    Held from_columns;
    apply_answer(from_columns, in_columns);
    EXPECT_EQ(from_columns.list(), whole_list(test.after)) << in_columns.dump();
  }
}

TEST(PortChangesTest, AColumnOfFewTextsGoesAsItsValuesAndACodePerRecord) {
  // Eight sockets of one server: one listener and seven connections to it,
  // from seven clients, all on the server's one address.
  std::vector<PortInfo> records = {record(10, "10.0.0.1:80")};
  // The clients are ports 5001 to 5007, and the last is in CLOSE_WAIT. That gives `state` three
  // values and `remote_address` eight, counting the listener's missing one, while `local_address`
  // and `protocol` have one each.
  for (int client = 1; client <= 7; ++client) {
    records.push_back(record(10, "10.0.0.1:80", "10.0.0.9:" + std::to_string(5000 + client),
                             client == 7 ? "CLOSE_WAIT" : "ESTABLISHED"));
  }
  const json answer =
      json::parse(PortChanges().answer("", std::nullopt, scan_of(records), RecordForm::columns));
  const json& columns = answer.at("columns");
  // Up to two values (a quarter of eight records) are coded; three, or eight, are not.
  EXPECT_EQ(columns.at("local_address"),
            json::parse(R"({"values": ["10.0.0.1:80"], "codes": [0, 0, 0, 0, 0, 0, 0, 0]})"));
  EXPECT_TRUE(columns.at("protocol").is_object());
  EXPECT_TRUE(columns.at("state").is_array());
  EXPECT_TRUE(columns.at("remote_address").is_array());
  // Numbers never are: the page would hold no less.
  EXPECT_TRUE(columns.at("port").is_array());
  Held held;
  apply_answer(held, answer);
  EXPECT_EQ(held.list(), whole_list(records));

  // A missing text is a value like any other.
  for (PortInfo& record : records) record.remote_address.reset();
  // One text among seven missing ones makes two values, just within the limit for eight records.
  // The null is met first and gets code 0; the text gets code 1, at position 3.
  records[3].remote_address = "10.0.0.9:5003";
  const json listeners =
      json::parse(PortChanges().answer("", std::nullopt, scan_of(records), RecordForm::columns));
  EXPECT_EQ(
      listeners.at("columns").at("remote_address"),
      json::parse(R"({"values": [null, "10.0.0.9:5003"], "codes": [0, 0, 0, 1, 0, 0, 0, 0]})"));
  Held from_listeners;
  apply_answer(from_listeners, listeners);
  EXPECT_EQ(from_listeners.list(), whole_list(records));
}

// Follows one connection through four answers: it must keep its id when the listener before it
// goes, and in either form of a whole answer.
TEST(PortChangesTest, ASocketKeepsItsIdAndEachProcessTextCrossesOnce) {
  PortChanges changes;
  const PortInfo listener = record(10, "*:80");
  const PortInfo connection = record(10, "10.0.0.1:80", "10.0.0.2:5000", "ESTABLISHED");
  const json first = json::parse(changes.answer("", std::nullopt, scan_of({listener, connection})));
  // Both records are of pid 10 with the same start time, so they share one process entry, and the
  // command stands there and not in the records.
  ASSERT_EQ(first.at("processes").size(), 1U);
  EXPECT_EQ(first.at("processes")[0].at("command"), listener.command);
  for (const json& entry : first.at("records")) EXPECT_FALSE(entry.contains("command"));

  const json second = json::parse(
      changes.answer("", first.at("generation").get<std::uint64_t>(), scan_of({connection})));
  EXPECT_EQ(second.at("removed"), json::array({first.at("records")[0].at("id")}));
  // A whole answer, to a caller that lost its place, keeps the ids too.
  const json third = json::parse(changes.answer("", std::nullopt, scan_of({connection})));
  // The connection was second in the first answer and is alone now, so an id taken from its
  // position would differ.
  EXPECT_EQ(third.at("records")[0].at("id"), first.at("records")[1].at("id"));
  const json fourth =
      json::parse(changes.answer("", std::nullopt, scan_of({connection}), RecordForm::columns));
  EXPECT_EQ(fourth.at("columns").at("id"), json::array({first.at("records")[1].at("id")}));
  EXPECT_FALSE(fourth.at("columns").contains("command"));
  // No record departs from its process's texts, and the member is still there as an empty list.
  EXPECT_EQ(fourth.at("overrides"), json::array());
}

TEST(PortChangesTest, TheScanAnsweredIsNotKept) {
  // What the next answer is told from is kept instead: the scan's kernel
  // lists and whole records would stay until the next scan.
  PortChanges changes;
  // Watches the scan without keeping it alive.
  std::weak_ptr<const PortScan> answered;
  {
    // The test's own pointer ends with this block, so the scan outlives it only if `changes` holds
    // a copy.
    const SharedScan::Result scan = scan_of({record(10, "*:80"), record(20, "*:81")});
    answered = scan;
    changes.answer("", std::nullopt, scan);
  }
  EXPECT_TRUE(answered.expired());
}

// A difference is given only for the generation of the last answer to the same host; for anything
// else the caller must get the list whole.
TEST(PortChangesTest, AnUnknownOrEarlierGenerationOrAnotherHostGetsTheWholeList) {
  PortChanges changes;
  const std::vector<PortInfo> records = {record(10, "*:80"), record(20, "*:81")};
  const auto generation_of = [](const std::string& answer) {
    return json::parse(answer).at("generation").get<std::uint64_t>();
  };
  const std::uint64_t first = generation_of(changes.answer("", std::nullopt, scan_of(records)));
  const std::uint64_t second = generation_of(changes.answer("", first, scan_of(records)));
  const std::uint64_t on_host =
      generation_of(changes.answer("db1", std::nullopt, scan_of(records)));
  // In turn: a generation already followed by another, one not given out, one given for host db1,
  // and zero. The records are the same throughout, so only the generation can decide between a
  // whole answer and a difference.
  for (const std::uint64_t since : {first, second + 1000, on_host, std::uint64_t{0}}) {
    const json answer = json::parse(changes.answer("", since, scan_of(records)));
    EXPECT_TRUE(answer.at("full").get<bool>()) << since;
    EXPECT_EQ(answer.at("records").size(), records.size());
    // Each answer is the one the next is told against.
    const json next = json::parse(
        changes.answer("", answer.at("generation").get<std::uint64_t>(), scan_of(records)));
    EXPECT_FALSE(next.at("full").get<bool>());
  }
}

TEST(PortChangesTest, OverlappingCallsEachAnswerAgainstWhatTheyWereToldFrom) {
  // Calls run on the worker pool; each answer must be the difference from
  // the generation it names, whatever the others did meanwhile.
  PortChanges changes;
  std::vector<std::vector<PortInfo>> lists;
  // List number n holds n + 1 records, and each list begins with the records of the one before it.
  for (int size = 0; size < 8; ++size) {
    std::vector<PortInfo> list;
    for (int index = 0; index <= size; ++index) {
      list.push_back(record(static_cast<Pid>(100 + index), "*:" + std::to_string(index)));
    }
    lists.push_back(std::move(list));
  }
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    // `caller` is copied because the loop changes it while the threads run; `lists` and `changes`
    // are shared, and `lists` is only read.
    callers.emplace_back([&, caller] {
      Held held;
      for (int round = 0; round < 50; ++round) {
        // The offset gives the four callers different lists in the same round. After the list of
        // eight comes the list of one, so a step can remove seven records at once as well as add
        // one.
        const auto& list = lists[static_cast<std::size_t>((round + caller) % 8)];
        // Another caller may have been answered since, so this generation need not be the last.
        // Whether the answer is then whole or a difference is left open; the list it leads to is
        // not.
        const std::optional<std::uint64_t> since =
            round == 0 ? std::nullopt : std::optional(held.generation);
        apply_answer(held, json::parse(changes.answer("", since, scan_of(list))));
        EXPECT_EQ(held.list(), whole_list(list));
      }
    });
  }
  // The threads use `changes` and `lists` by reference, so they must end before those go out of
  // scope.
  for (std::thread& caller : callers) caller.join();
}

}  // namespace
}  // namespace tidewatch::testing
