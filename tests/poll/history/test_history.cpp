// The reading history on real files: what goes in comes out exactly, the
// writer batches and flushes, failures are reported and survived, the
// retention deletes only old rows, and the file is refused when it is not ours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "formats/uReadingOutput.h"
#include "poll/history/uSqlite.h"
#include "tests/poll/uHistoryFixture.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

// The writer commits only when told or when a batch fills.
THistoryOptions Manual(std::size_t batchRows = 1000, std::size_t queueLimit = 100000) {
  THistoryOptions options;
  options.BatchInterval = 1h;
  options.BatchRows = batchRows;
  options.QueueLimit = queueLimit;
  return options;
}

// Waits (boundedly) for the writer thread to reach a state.
template <typename TDone>
bool Eventually(TDone done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

std::string MessageOf(const auto& open) {
  try {
    open();
  } catch (const ETzHistory& e) {
    return e.Message();
  }
  return "opened";
}

TEST(History, StoresEveryFieldExactlyAndMissingValuesStayMissing) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");

  TMeterReading full = FullRecord("a", Dec15(10h + 123ms));
  full.Target.Net = 7;

  TMeterReading sparse;
  sparse.Target.Name = "b, \"quoted\"\nline";
  sparse.Target.Endpoint.Host = "::1";
  sparse.Target.Endpoint.Port = 65535;
  sparse.Time = Dec15(10h + 1s);
  sparse.Values[0] = TMeterValue{-5, 0};
  sparse.Values[6] = TMeterValue{0, 2};  // a power factor of 0 is a value, not a missing one
  sparse.Values[9] = TMeterValue{9007199254740993, 3};  // beyond a double's exact integers
  sparse.Values[10] = TMeterValue{std::numeric_limits<std::int64_t>::max(), 3};
  sparse.Failures = StoredError("current: no reply within 1000 ms; energy 10: bad \xff byte");
  sparse.Duration = 2500ms;
  {
    TSqliteHistory history(path, Manual());
    history.Add(full);
    history.Add(sparse);
    TMeterReading otherDecimals = full;
    otherDecimals.Values[3] = TMeterValue{510, 2};
    EXPECT_THROW(history.Add(otherDecimals), ETzHistory);
  }
  const auto records = ReadAll(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], full);
  EXPECT_EQ(records[1], sparse);

  EXPECT_EQ(Caption(records[1], 0, "."), "-5 V");
  EXPECT_EQ(Caption(records[1], 1, "."), "---");
  EXPECT_EQ(Caption(records[1], 6, "."), "0.00");
  EXPECT_EQ(Caption(records[1], 9, "."), "9007199254740.993");
  EXPECT_EQ(Caption(records[0], 3, "."), "5.1 A");
  EXPECT_EQ(MissingReason(records[1]),
            "current: no reply within 1000 ms; energy 10: bad \xff byte");
}

TEST(History, QueuesUntilABatchFillsOrAFlushAndClosingCommitsTheRest) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  {
    TSqliteHistory history(path, Manual(1000));
    for (int i = 0; i < 10; ++i) history.Add(FullRecord("a", Dec15(i * 1s)));
    EXPECT_EQ(ReadAll(path).size(), 0u);
    EXPECT_EQ(history.Stats().Queued, 10u);

    EXPECT_TRUE(history.Flush());
    EXPECT_EQ(ReadAll(path).size(), 10u);
    EXPECT_EQ(history.Stats().Transactions, 1u);

    // 2500 more: two full batches on their own, the rest at the flush.
    for (int i = 0; i < 2500; ++i) history.Add(FullRecord("b", Dec15(i * 1s)));
    EXPECT_TRUE(Eventually([&] { return history.Stats().Committed >= 2010; }));
    EXPECT_TRUE(history.Flush());
    const THistoryStats stats = history.Stats();
    EXPECT_EQ(stats.Committed, 2510u);
    EXPECT_EQ(stats.Transactions, 4u);
    EXPECT_EQ(stats.Dropped, 0u);
    EXPECT_EQ(stats.WriteErrors, 0u);

    for (int i = 0; i < 7; ++i) history.Add(FullRecord("c", Dec15(i * 1s)));
  }
  EXPECT_EQ(ReadAll(path).size(), 2517u);
  EXPECT_EQ(ReadAll(path, {.Meter = "c", .Since = {}, .Until = {}}).size(), 7u);
}

TEST(History, CommitsOnItsOwnEveryBatchInterval) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  THistoryOptions options = Manual();
  options.BatchInterval = 20ms;
  TSqliteHistory history(path, options);
  history.Add(FullRecord("a", Dec15(0ms)));
  EXPECT_TRUE(Eventually([&] { return history.Stats().Committed == 1; }));
  EXPECT_EQ(ReadAll(path).size(), 1u);
}

// Another program holds the write lock: the batch fails, is reported and
// kept; a full queue drops its oldest; once the lock goes, the rest is written.
TEST(History, ALockedFileIsReportedAndTheQueueWaitsDroppingItsOldest) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  std::vector<std::string> reported;
  std::mutex reportedMutex;
  THistoryOptions options = Manual(100, 100);
  options.BusyTimeout = 10ms;
  options.OnError = [&](const std::string& error) {
    const std::lock_guard lock(reportedMutex);
    reported.push_back(error);
  };
  TSqliteHistory history(path, options);
  TSqliteDb other(path, TSqliteMode::ReadWriteCreate);
  other.Execute("BEGIN EXCLUSIVE");

  for (int i = 0; i < 150; ++i) history.Add(FullRecord("a", Dec15(i * 1s)));
  EXPECT_FALSE(history.Flush());
  THistoryStats stats = history.Stats();
  EXPECT_EQ(stats.Committed, 0u);
  EXPECT_EQ(stats.Dropped, 50u);
  EXPECT_EQ(stats.Queued, 100u);
  EXPECT_GE(stats.WriteErrors, 1u);
  EXPECT_NE(stats.LastError.find("locked"), std::string::npos) << stats.LastError;
  {
    const std::lock_guard lock(reportedMutex);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), stats.LastError);
  }

  other.Execute("COMMIT");
  EXPECT_TRUE(history.Flush());
  const auto records = ReadAll(path);
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().Time, Dec15(50s)) << "the oldest fifty were dropped";
  EXPECT_EQ(records.back().Time, Dec15(149s));
}

// A size limit stands in for a full disk: the writes that do not fit fail
// and are reported, those made before stay, and the daemon goes on.
TEST(History, AFullDiskIsReportedAndSurvived) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  std::atomic<int> reports = 0;
  THistoryOptions options = Manual(500);
  options.MaxBytes = 96 * 1024;
  options.OnError = [&](const std::string&) { ++reports; };
  std::size_t committed = 0;
  {
    TSqliteHistory history(path, options);
    for (int i = 0; i < 5000; ++i) history.Add(FullRecord("a", Dec15(i * 1s)));
    EXPECT_FALSE(history.Flush());
    const THistoryStats stats = history.Stats();
    EXPECT_GE(stats.WriteErrors, 1u);
    EXPECT_NE(stats.LastError.find("full"), std::string::npos) << stats.LastError;
    EXPECT_GE(reports.load(), 1);
    EXPECT_GT(stats.Committed, 0u);
    EXPECT_LT(stats.Committed, 5000u);
    committed = stats.Committed;

    history.Add(FullRecord("a", Dec15(24h)));
    EXPECT_FALSE(history.Flush());
  }
  EXPECT_EQ(ReadAll(path).size(), committed);
}

TEST(History, RetentionDeletesOnlyRowsOlderThanItInChunks) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  const auto now = TWallClock::now();
  THistoryOptions options = Manual();
  options.RetentionChunk = 2;
  TSqliteHistory history(path, options);
  for (const std::chrono::minutes age :
       std::initializer_list<std::chrono::minutes>{72h, 49h, 48h + 1min, 47h, 1h, 0h}) {
    history.Add(FullRecord("a", now - age));
  }
  history.Add(FullRecord("b", now - 50h));
  ASSERT_TRUE(history.Flush());

  history.SetRetention(48h);
  EXPECT_TRUE(Eventually([&] { return history.Stats().Deleted == 4; }));
  const auto records = ReadAll(path);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Time, std::chrono::floor<std::chrono::milliseconds>(now - 47h));
  EXPECT_EQ(history.Stats().WriteErrors, 0u);
  // A last value goes with its reading, as a search of the readings would find none.
  for (const auto& value : history.LastValues("b")) EXPECT_FALSE(value);
  ASSERT_TRUE(history.LastValues("a")[9]);
  EXPECT_EQ(history.LastValues("a")[9]->Time, std::chrono::floor<std::chrono::milliseconds>(now));
}

// A history whose last values of "a" are those ExpectLastValues checks.
void WriteLastValueCases(const std::string& path) {
  TMeterReading energyMissing = FullRecord("a", Dec15(2h));
  for (std::size_t i = 9; i < PanelCount; ++i) energyMissing.Values[i].reset();
  energyMissing.Values[0] = TMeterValue{240, 0};
  energyMissing.Failures = StoredError("energy 6: no reply within 1000 ms");
  TSqliteHistory history(path, Manual());
  history.Add(FullRecord("a", Dec15(1h)));
  history.Add(energyMissing);
  history.Add(FullRecord("a", Dec15(0h)));  // older, though added last
  TMeterReading other = FullRecord("b", Dec15(3h));
  other.Values[9] = TMeterValue{1, 3};
  history.Add(other);
}

// The last value read of each key, never a missing one and never another meter's.
void ExpectLastValues(auto&& history) {
  const TLastValues last = history.LastValues("a");
  ASSERT_TRUE(last[0] && last[9] && last[13]);
  EXPECT_EQ(last[0]->Value, (TMeterValue{240, 0}));
  EXPECT_EQ(last[0]->Time, Dec15(2h));
  EXPECT_EQ(last[9]->Value, FullRecord("a", Dec15(1h)).Values[9]) << "not 0, not b's";
  EXPECT_EQ(last[9]->Time, Dec15(1h));
  EXPECT_EQ(last[13]->Value, FullRecord("a", Dec15(1h)).Values[13]);
  for (const auto& value : history.LastValues("nobody")) EXPECT_FALSE(value);
}

std::int64_t FileVersion(const std::string& path) {
  TSqliteDb db(path, TSqliteMode::ReadOnly);
  TSqliteStatement version(db, "SELECT value FROM meta WHERE key = 'schema_version'");
  return version.Step() ? version.Int(0) : 0;
}

// What a restarted daemon restores.
TEST(History, LastValuesAreTheLatestReadOfEachKeyAcrossARestart) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  WriteLastValueCases(path);
  TSqliteHistory restarted(path, Manual());
  ExpectLastValues(restarted);
}

// A reload that met a damaged page is taken once the page is mended, even
// with nothing written in between to make the reader look again.
TEST(History, APageMendedAfterAFailedReadIsReadAgain) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  WriteLastValueCases(path);
  std::int64_t page = 0, pageSize = 0;
  {
    TSqliteDb db(path, TSqliteMode::ReadOnly);
    TSqliteStatement root(db, "SELECT rootpage FROM sqlite_master WHERE name = 'last_value'");
    TSqliteStatement size(db, "PRAGMA page_size");
    ASSERT_TRUE(root.Step() && size.Step());
    page = root.Int(0);
    pageSize = size.Int(0);
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string kept(64, '\0');
  file.seekg((page - 1) * pageSize);
  file.read(kept.data(), std::ssize(kept));
  const auto overwrite = [&](const std::string& bytes) {
    file.seekp((page - 1) * pageSize);
    file.write(bytes.data(), std::ssize(bytes));
    file.flush();
  };
  overwrite(std::string(kept.size(), '\xff'));

  TSqliteHistoryReader reader(path);
  EXPECT_THROW((void)reader.LastValues("a"), ETzHistory);
  overwrite(kept);
  ExpectLastValues(reader);
}

// A value the outputs held back is stored as the meter sent it, with the
// reason, but is no last value: after a restart it must not hold back less.
TEST(History, AValueHeldBackIsStoredAsReadWithItsReasonButIsNoLastValue) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  const std::size_t energy = static_cast<std::size_t>(TPanel::Energy3T1);
  TMeterReading dip = FullRecord("a", Dec15(1h));
  dip.Values[energy] = TMeterValue{5, 3};
  THeldValues held;
  held.Keys[energy] = true;
  held.Reason = "energy3_t1: 0.005 kWh is below the last 1009.001 kWh";
  {
    TSqliteHistory history(path, Manual());
    history.Add(FullRecord("a", Dec15(0h)));
    history.Add(dip, held);
  }
  std::vector<THistoryRow> rows;
  TSqliteHistoryReader(path).ForEachRow({}, [&](const THistoryRow& row) {
    rows.push_back(row);
    return true;
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Held, std::nullopt);
  EXPECT_EQ(rows[1].Reading.Values, dip.Values) << "stored as read";
  EXPECT_EQ(rows[1].Held, held.Reason);
  TSqliteHistory restarted(path, Manual());
  const TLastValues last = restarted.LastValues("a");
  ASSERT_TRUE(last[energy] && last[0]);
  EXPECT_EQ(last[energy]->Value, FullRecord("a", Dec15(0h)).Values[energy]);
  EXPECT_EQ(last[0]->Time, Dec15(1h)) << "its other values are last values";
}

// A file of version 1 (without the table of last values) is read as it is,
// and migrated once by the writer, in one transaction.
TEST(History, AFileOfVersion1IsMigratedOnceWithItsLastValues) {
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  WriteLastValueCases(path);
  const auto toVersion1 = [&](const char* more) {
    TSqliteDb db(path, TSqliteMode::ReadWriteCreate);
    db.Execute(
        "DROP TABLE last_value; ALTER TABLE reading DROP COLUMN held;"
        " UPDATE meta SET value = 1 WHERE key = 'schema_version'");
    db.Execute(more);
  };
  // A migration that fails leaves the file as it was.
  toVersion1("CREATE VIEW last_value AS SELECT 1");
  EXPECT_THAT(MessageOf([&] { TSqliteHistory history(path, Manual()); }),
              ::testing::HasSubstr("last_value already exists"));
  EXPECT_EQ(FileVersion(path), 1);
  {
    TSqliteDb db(path, TSqliteMode::ReadWriteCreate);
    db.Execute("DROP VIEW last_value");
  }
  {
    TSqliteHistoryReader reader(path);
    ExpectLastValues(reader);
    EXPECT_EQ(ReadAll(path).size(), 4u);
  }
  EXPECT_EQ(FileVersion(path), 1) << "a reader changes nothing";
  {
    TSqliteHistory history(path, Manual());
    EXPECT_EQ(history.MigratedFrom(), 1);
    ExpectLastValues(history);
    EXPECT_EQ(ReadAll(path).size(), 4u);
    history.Add(FullRecord("a", Dec15(-1h)), {{}, "held"});  // older: no last value changes
    ASSERT_TRUE(history.Flush()) << history.Stats().LastError;
  }
  EXPECT_EQ(FileVersion(path), HistoryVersion);
  TSqliteHistory again(path, Manual());
  EXPECT_FALSE(again.MigratedFrom());
  ExpectLastValues(again);
}

// Files that are not a history of this program are refused by the writer and
// the reader alike, and left as they were.
TEST(History, FilesThatAreNotOurHistoryAreRefusedAndLeftAlone) {
  TTempFolder folder;
  const std::string text = folder.Path("notes.txt");
  WriteFile(text, std::string(4096, 'x') + "\nnot a database\n");
  const std::string foreign = folder.Path("foreign.db");
  {
    TSqliteDb db(foreign, TSqliteMode::ReadWriteCreate);
    db.Execute("CREATE TABLE reading (id INTEGER PRIMARY KEY, meter TEXT)");
  }
  const std::string newer = folder.Path("newer.db");
  {
    TSqliteHistory history(newer, Manual());
    history.Add(FullRecord("a", Dec15(0ms)));
  }
  {
    TSqliteDb db(newer, TSqliteMode::ReadWriteCreate);
    db.Execute("UPDATE meta SET value = 3 WHERE key = 'schema_version'");
  }
  const std::string empty = folder.Path("empty.db");
  WriteFile(empty, "");

  struct TCase {
    std::string Path;
    std::string Message;
  };
  for (const auto& [path, message] : std::vector<TCase>{
           {text, text + " is not a SQLite database"},
           {foreign, foreign + " is another program's database, not a tezora-poll history"},
           {newer,
            newer + " is a history of version 3, newer than this tezora-poll reads (up to 2)"},
       }) {
    const std::string before = FileText(path);
    EXPECT_EQ(MessageOf([&] { TSqliteHistory history(path, Manual()); }), message);
    EXPECT_EQ(MessageOf([&] { TSqliteHistoryReader reader(path); }), message);
    EXPECT_EQ(FileText(path), before) << path;
  }
  // Nothing was begun on them either.
  EXPECT_FALSE(std::filesystem::exists(text + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(foreign + "-wal"));

  EXPECT_EQ(MessageOf([&] { TSqliteHistoryReader reader(empty); }), empty + " holds no history");
  const std::string missing = folder.Path("missing.db");
  EXPECT_EQ(MessageOf([&] { TSqliteHistoryReader reader(missing); }),
            "cannot open " + missing + ": No such file or directory");
  const std::string noFolder = folder.Path("no/such/folder/h.db");
  EXPECT_EQ(MessageOf([&] { TSqliteHistory history(noFolder, Manual()); }),
            "cannot open " + noFolder + ": No such file or directory");
  // An empty file becomes a history.
  EXPECT_EQ(MessageOf([&] { TSqliteHistory history(empty, Manual()); }), "opened");
}

// SQLite checks a STRICT table's types only when a row is written: a file
// damaged or written by another program may hold a value of any storage
// class anywhere. Each read that meets one ends with ETzHistory naming the
// column, and none runs on (the walk over the meters once looped for ever on
// a BLOB, which SQLite sorts after every text).
TEST(History, AValueOfAnotherStorageClassIsADamagedRow) {
  enum TRead { Meters, Rows, Values, Energy, Fleet, Last };
  struct TCase {
    std::string_view Damage;  // SQL on the file, its types no longer checked
    std::string_view Message;
    std::vector<TRead> Failing;
  };
  const std::vector<TCase> cases = {
      {"UPDATE reading SET meter = X'61' WHERE id = 2",
       "its meter holds a BLOB where text belongs",
       {Meters, Rows, Fleet}},
      {"UPDATE reading SET meter = 7 WHERE id = 2",
       "its meter holds an integer where text belongs",
       {Meters, Rows, Fleet}},
      {"UPDATE reading SET meter = NULL WHERE id = 2",
       "its meter holds NULL where text belongs",
       {Meters, Rows, Fleet}},
      {"UPDATE reading SET time_ms = time_ms + 0.5 WHERE id = 1",
       "its time_ms holds a real number where an integer belongs",
       {Rows, Values, Energy, Fleet}},
      {"UPDATE reading SET energy3_t1 = X'00' WHERE id = 1",
       "its energy3_t1 holds a BLOB where an integer belongs",
       {Rows, Values, Energy, Fleet}},
      {"UPDATE reading SET energy3_t1 = '5 kWh' WHERE id = 1",
       "its energy3_t1 holds text where an integer belongs",
       {Rows, Values, Energy, Fleet}},
      {"UPDATE reading SET port = 4001.5 WHERE id = 1",
       "its port holds a real number where an integer belongs",
       {Rows}},
      {"UPDATE reading SET error = X'00', held = 5 WHERE id = 1",
       "where text belongs",
       {Rows, Values}},
      {"UPDATE last_value SET value = 1.5", "its value holds a real number", {Last}},
  };
  TTempFolder folder;
  const std::string path = folder.Path("h.db");
  for (const auto& [damage, message, failing] : cases) {
    SCOPED_TRACE(damage);
    std::filesystem::remove(path);
    {
      TSqliteHistory history(path, Manual());
      for (const char* meter : {"a", "b", "c"}) history.Add(FullRecord(meter, Dec15(0ms)));
    }
    Damage(path, damage);
    TSqliteHistoryReader reader(path);
    const auto since = Dec15(-24h);
    const auto until = Dec15(24h);
    const auto read = [&](TRead what) {
      switch (what) {
        case Meters:
          static_cast<void>(reader.Meters());
          break;
        case Rows:
          reader.ForEachRow({}, [](const THistoryRow&) { return true; });
          break;
        case Values:
          reader.ForEachValues("a", since, until, [](const THistoryValues&) {});
          break;
        case Energy:
          reader.ForEachEnergy("a", since, until, [](const THistoryEnergy&) { return true; });
          break;
        case Fleet:
          reader.ForEachFleetEnergy(since, until,
                                    [](std::string_view, const THistoryEnergy&) { return true; });
          break;
        case Last:
          static_cast<void>(reader.LastValues("a"));
          break;
      }
    };
    for (const TRead what : {Meters, Rows, Values, Energy, Fleet, Last}) {
      const std::string error = MessageOf([&] { read(what); });
      if (std::ranges::find(failing, what) != failing.end()) {
        EXPECT_THAT(error, ::testing::StartsWith(path + ": a damaged row: ")) << what;
        EXPECT_THAT(error, ::testing::HasSubstr(message)) << what;
      } else {
        EXPECT_EQ(error, "opened") << what;
      }
    }
  }
}

}  // namespace
}  // namespace tezora
