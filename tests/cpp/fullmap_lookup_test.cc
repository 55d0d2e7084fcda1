/*
 * Tests the fullmap lookups: lookup_terms returns one hydrated row (CURIE text, name, category,
 * taxon, source) per posting of each found term, and lookup_pair_terms returns only the raw
 * postings. Each test writes a CraftedFullmap (a primary file plus shard files) to the fixture's
 * fresh path, queries it and compares the rendered text or the exact error message. Later sections
 * cover the open-file cache and the pinning of one primary-plus-shards bundle of a single build
 * id, then the parallel path through lookup_pair_terms_db. That path is observed and perturbed
 * through global test hooks, which every test must reset before it ends.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/fullmap/db_cache.h"
#include "src/fullmap/layout.h"
#include "src/fullmap/lookup.h"
#include "src/fullmap/pinning.h"
#include "src/fullmap/settings.h"
#include "src/xxh64.h"
#include "storage/src/panic.h"
#include "storage/tests/support/panic_text.h"
#include "storage/tests/support/random_seed.h"
#include "storage/tests/support/temp_dir.h"
#include "tests/cpp/fullmap_crafted.h"
#include "tests/cpp/test_files.h"

namespace rs::fullmap {
namespace {

namespace fs = std::filesystem;
using storage::test::TempDir;
using test::CraftedFullmap;

// The views point into `terms`, so the vector must stay alive until the lookup returns; every
// caller here passes a named vector or a temporary that lasts through the call.
std::vector<std::string_view> views(const std::vector<std::string>& terms) {
  return std::vector<std::string_view>(terms.begin(), terms.end());
}

// "term -> CURIE | name | category | taxon | source | version" per record.
std::vector<std::string> render(const LookupRows& rows, const std::vector<std::string>& terms) {
  // Walks the found terms in result order and hydrates each posting j of term i; pairs.index(i)
  // maps a result back to its query, so a term queried twice renders twice and a term with no
  // postings renders nothing.
  std::vector<std::string> out;
  const PairResult& pairs = rows.pairs();
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t j = 0; j < pairs.postings(i).size(); ++j) {
      FullmapRecord r = rows.record(i, j);
      out.push_back(terms[pairs.index(i)] + " -> " + std::string(r.curie) + " | " +
                    std::string(r.preferred_name) + " | " + std::string(r.category_name) +
                    " | " + std::to_string(r.taxon_id) + " | " + std::string(r.source_name) +
                    " | " + std::string(r.source_version));
    }
  }
  return out;
}

// "term: (id,src) (id,src)" per found term.
std::vector<std::string> render(const PairResult& pairs, const std::vector<std::string>& terms) {
  // Unlike the row rendering, a found term with no postings still gets a line, e.g. "nothing
  // stored:", which is how a stored empty term is told apart from an absent one.
  std::vector<std::string> out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string line = terms[pairs.index(i)] + ":";
    for (const Posting& p : pairs.postings(i)) {
      line += " (" + std::to_string(p.curie_id) + "," + std::to_string(p.source_id) + ")";
    }
    out.push_back(line);
  }
  return out;
}

// Copies the message so that it can be compared with std::string literals and searched with find.
std::string error_text(const PendingError& e) { return std::string(e.message()); }

// A small fullmap: two prefixes, two categories, two sources, three CURIEs.
CraftedFullmap small_fullmap(uint64_t build_id = 7) {
  // The arguments to add_curie read as id, prefix id, local id, name, category id, taxon. For
  // example, CURIE 2 with prefix 2 and category 3 renders as "NCBIGene:3630 | INS | biolink:Gene |
  // 9606". CURIE 3 has an empty name and a negative taxon, so both edge values reach the output.
  // Postings are {curie id, source id}. build_id lets tests that rewrite one path write distinct
  // builds.
  CraftedFullmap f(build_id);
  f.prefixes = {{0, "MONDO"}, {2, "NCBIGene"}};
  f.categories = {{0, "biolink:Disease"}, {3, "biolink:Gene"}};
  f.sources = {{0, "synA"}, {1, "synB"}};
  f.add_curie(1, 0, "0005015", "diabetes mellitus", 0, 0);
  f.add_curie(2, 2, "3630", "INS", 3, 9606);
  f.add_curie(3, 2, "5", "", 3, -7);
  f.add_term("diabetes", {{1, 0}, {1, 1}});
  f.add_term("ins", {{2, 0}});
  f.add_term("insulin", {{2, 1}, {3, 0}});
  f.add_term("nothing stored", {});
  return f;
}

class LookupTest : public ::testing::Test {
 protected:
  // Must stay declared above path_: members are initialized in declaration order, and path_'s
  // initializer needs the directory to exist already.
  TempDir dir_;
  // A fresh canonical path per test, so that cache entries never carry over.
  std::string path_ = fs::canonical(dir_.path()).string() + "/kg.qdb";
};

TEST_F(LookupTest, RowsAndPairsOfASmallFullmap) {
  small_fullmap().write(path_);
  // "Diabetes" and "ins " find nothing, so matching folds no case and trims no spaces. The
  // repeated "insulin" shows that duplicates are answered at each position.
  const std::vector<std::string> terms = {"insulin", "Diabetes", "diabetes", "ins ",
                                          "nothing stored", "ins", "insulin"};
  // One thread and eight threads must give identical output, so the parallel split keeps the query
  // order.
  for (uint64_t threads : {1, 8}) {
    auto rows = lookup_terms(path_, views(terms), threads);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(render(rows.value(), terms),
              (std::vector<std::string>{
                  "insulin -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synB | 2026jul22",
                  "insulin -> NCBIGene:5 |  | biolink:Gene | -7 | synA | 2026jul22",
                  "diabetes -> MONDO:0005015 | diabetes mellitus | biolink:Disease | 0 | synA | "
                  "2026jul22",
                  "diabetes -> MONDO:0005015 | diabetes mellitus | biolink:Disease | 0 | synB | "
                  "2026jul22",
                  "ins -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synA | 2026jul22",
                  "insulin -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synB | 2026jul22",
                  "insulin -> NCBIGene:5 |  | biolink:Gene | -7 | synA | 2026jul22",
              }));
    auto pairs = lookup_pair_terms(path_, views(terms), threads);
    ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
    EXPECT_EQ(render(pairs.value(), terms),
              (std::vector<std::string>{"insulin: (2,1) (3,0)", "diabetes: (1,0) (1,1)",
                                        "nothing stored:", "ins: (2,0)",
                                        "insulin: (2,1) (3,0)"}));
  }
}

TEST_F(LookupTest, RowsOfSparseCurieIds) {
  // Ids far above the posting count are mapped by search, not by a table.
  CraftedFullmap f = small_fullmap();
  f.add_curie(4000000000u, 2, "far", "far away", 3, 1);
  f.add_term("far", {{2, 0}, {4000000000u, 1}});
  f.write(path_);
  const std::vector<std::string> terms = {"far", "ins", "far"};
  auto rows = lookup_terms(path_, views(terms), 1);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(render(rows.value(), terms),
            (std::vector<std::string>{
                "far -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synA | 2026jul22",
                "far -> NCBIGene:far | far away | biolink:Gene | 1 | synB | 2026jul22",
                "ins -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synA | 2026jul22",
                "far -> NCBIGene:3630 | INS | biolink:Gene | 9606 | synA | 2026jul22",
                "far -> NCBIGene:far | far away | biolink:Gene | 1 | synB | 2026jul22",
            }));
}

TEST_F(LookupTest, ChainedValueFindsEveryTermOfItsHash) {
  // Two terms stored under one key, as a build writes terms of equal hash:
  // the query must be compared with each record of the value.
  CraftedFullmap f = small_fullmap();
  // Both records go under the hash of "beta". Querying "alpha" looks under its own hash and
  // misses, and "bet" is simply absent, so only "beta: (2,1)" is expected.
  const uint64_t h = xxh64_hash("beta");
  const std::vector<Posting> a_postings = {{1, 0}};
  const std::vector<Posting> b_postings = {{2, 1}};
  f.add_chain(h, {RecordEntry{"alpha", a_postings}, RecordEntry{"beta", b_postings}});
  f.write(path_);
  const std::vector<std::string> terms = {"beta", "alpha", "bet"};
  auto pairs = lookup_pair_terms(path_, views(terms), 1);
  ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
  // alpha has another hash, so its own key holds nothing.
  EXPECT_EQ(render(pairs.value(), terms), (std::vector<std::string>{"beta: (2,1)"}));

  // A record of another term under the query's hash is no match.
  CraftedFullmap g = small_fullmap(8);
  g.add_chain(xxh64_hash("gamma"), {RecordEntry{"delta", a_postings}});
  g.write(path_);
  auto none = lookup_pair_terms(path_, views({"gamma"}), 1);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none.value().empty());
}

TEST_F(LookupTest, DanglingIdsFailWithTheirText) {
  struct Case {
    const char* name;
    void (*edit)(CraftedFullmap*);
    const char* text;
  };
  // Each case adds a query term "q" whose posting reaches an id that is not stored. In the source
  // case the first posting {1,0} is fine and only the second one dangles.
  const Case cases[] = {
      {"curie", [](CraftedFullmap* f) { f->add_term("q", {{99, 0}}); },
       "missing fullmap CURIE id 99"},
      {"prefix",
       [](CraftedFullmap* f) {
         f->add_curie(40, 5, "x", "", 0, 0);
         f->add_term("q", {{40, 0}});
       },
       "missing prefix id 5"},
      {"category",
       [](CraftedFullmap* f) {
         f->add_curie(40, 0, "x", "", 9, 0);
         f->add_term("q", {{40, 0}});
       },
       "missing category id 9"},
      {"source", [](CraftedFullmap* f) { f->add_term("q", {{1, 0}, {2, 200}}); },
       "missing source id 200"},
  };
  // Every case rewrites the same path, so each one takes its own build id, starting from 101.
  uint64_t build = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedFullmap f = small_fullmap(++build);
    c.edit(&f);
    f.write(path_);
    // "diabetes" resolves on its own, but the one dangling row of "q" fails the whole call instead
    // of being dropped.
    auto rows = lookup_terms(path_, views({"diabetes", "q"}), 1);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(error_text(rows.error()), c.text);
    // Pairs do not hydrate, so they answer.
    auto pairs = lookup_pair_terms(path_, views({"q"}), 1);
    ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
    EXPECT_EQ(pairs.value().size(), 1u);
  }
}

TEST_F(LookupTest, RecordThatDoesNotDecodeFailsTheLookup) {
  CraftedFullmap f = small_fullmap();
  const uint64_t h = xxh64_hash("cut");
  std::string value;
  const std::vector<Posting> p = {{1, 0}};
  encode_record(RecordEntry{"cut", p}, &value);
  // Two bytes are cut from the end of a correctly encoded record, so the value ends in the middle
  // of its posting.
  value.resize(value.size() - 2);  // inside the posting
  // The record is placed by hand into shard h & 15 under its hash key, bypassing add_term, so the
  // file holds exactly these bytes.
  f.records[h & 15][h] = value;
  f.write(path_);
  auto pairs = lookup_pair_terms(path_, views({"cut"}), 1);
  ASSERT_FALSE(pairs.ok());
  EXPECT_FALSE(error_text(pairs.error()).empty());
}

// Stored text is file bytes: text that is not UTF-8 fails the call with an
// error value instead of stopping the program.
TEST_F(LookupTest, StoredTextThatIsNotUtf8IsCorrupted) {
  struct Case {
    const char* name;
    void (*edit)(CraftedFullmap*);
  };
  // The prefix and category cases corrupt prefix 2 and category 3, which are exactly what the row
  // of "ins" (CURIE 2) needs. The meta cases corrupt text read when the file is opened.
  const Case cases[] = {
      {"prefix", [](CraftedFullmap* f) { f->prefixes[2] = "NCBI\xffGene"; }},
      {"category", [](CraftedFullmap* f) { f->categories[3] = "biolink:\xc3"; }},
      {"meta schema", [](CraftedFullmap* f) { f->meta["schema"] = "\xed\xa0\x80"; }},
      {"meta shards", [](CraftedFullmap* f) { f->meta["shards"] = "1\x80" "6"; }},
  };
  uint64_t build = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedFullmap f = small_fullmap(++build);
    c.edit(&f);
    f.write(path_);
    auto rows = lookup_terms(path_, views({"ins"}), 1);
    ASSERT_FALSE(rows.ok());
    // The failure must come back as a runtime-error value; the call must not panic.
    EXPECT_EQ(rows.error().kind(), PendingError::Kind::kRuntimeError);
    EXPECT_NE(error_text(rows.error()).find("not valid UTF-8"), std::string::npos)
        << error_text(rows.error());
  }
}

TEST_F(LookupTest, OpenCasesOfThePrimary) {
  // An empty expected text marks a case that must open and answer.
  constexpr const char* kOk = "";
  const std::string invalid =
      "fullmap DB has invalid META.build_id; rebuild with 'quorvendel build-fullmap'";
  struct Case {
    const char* name;
    std::optional<std::string> schema;
    std::optional<std::string> build_id;
    std::string text;
  };
  // Schemas v4 and v1 are reported as outdated, while v6 or a missing schema is unsupported. The
  // build id must be a plain unsigned decimal that fits 64 bits: "+42" is accepted, while a sign
  // of minus, a leading blank, an empty string or 2^64 (one past the largest value) are each
  // invalid. A missing build id gets a message of its own.
  const std::vector<Case> cases = {
      {"schema v4", "quorvendel.fullmap.v4", "7",
       "fullmap DB is outdated; rebuild with 'quorvendel build-fullmap'"},
      {"schema v1", "quorvendel.fullmap.v1", "7",
       "fullmap DB is outdated; rebuild with 'quorvendel build-fullmap'"},
      {"schema v6", "quorvendel.fullmap.v6", "7", "unsupported fullmap database schema"},
      {"schema missing", std::nullopt, "7", "unsupported fullmap database schema"},
      {"build id +42", std::string(kSchemaTag), "+42", kOk},
      {"build id -1", std::string(kSchemaTag), "-1", invalid},
      {"build id blank", std::string(kSchemaTag), " 42", invalid},
      {"build id empty", std::string(kSchemaTag), "", invalid},
      {"build id 2^64", std::string(kSchemaTag), "18446744073709551616", invalid},
      {"build id missing", std::string(kSchemaTag), std::nullopt,
       "fullmap DB is missing META.build_id; rebuild with 'quorvendel build-fullmap'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedFullmap f = small_fullmap();
    // Both keys are cleared first so that a nullopt in the case really leaves the key absent
    // instead of keeping small_fullmap's value.
    f.meta.erase("schema");
    f.meta.erase("build_id");
    if (c.schema) f.meta["schema"] = *c.schema;
    if (c.build_id) f.meta["build_id"] = *c.build_id;
    // Shards carry the build id the primary's text stands for.
    for (auto& b : f.shard_build_ids) b = "42";
    f.write(path_);
    auto rows = lookup_terms(path_, views({"ins"}), 1);
    if (c.text.empty()) {
      ASSERT_TRUE(rows.ok()) << rows.error().to_string();
      // "ins" has one posting, so exactly one row comes back once the open succeeds.
      EXPECT_EQ(rows.value().record_count(), 1u);
    } else {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(error_text(rows.error()), c.text);
    }
  }
}

TEST_F(LookupTest, ShardCountFromMeta) {
  // A term in a shard above 7 shows whether routing covers it.
  std::string high, low;
  // Tries "t0", "t1", … until one term hashes into a shard of 8 or above and another into shard 0.
  // The high term is the one that a routing over fewer shards would place elsewhere.
  for (int i = 0; high.empty() || low.empty(); ++i) {
    std::string t = "t" + std::to_string(i);
    const uint64_t s = xxh64_hash(t) & 15;
    if (s >= 8 && high.empty()) high = t;
    if (s == 0 && low.empty()) low = t;
  }
  struct Case {
    std::optional<std::string> shards;
    uint32_t routed;
  };
  // Each pair is the stored meta value and the shard count routing must use. For example, "12"
  // routes over 8 shards, "0" over 1, "abc" and an absent key over 16, and "+4" over 4.
  const Case cases[] = {{"16", 16},   {std::nullopt, 16}, {"abc", 16}, {"1", 1},
                        {"0", 1},     {"12", 8},          {"100", 16}, {"+4", 4},
                        {"9223372036854775809", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shards.value_or("<absent>"));
    EXPECT_EQ(routing_shard_count(c.shards ? std::optional<std::string_view>(*c.shards)
                                           : std::nullopt),
              c.routed);
    CraftedFullmap f = small_fullmap();
    if (c.shards) {
      f.meta["shards"] = *c.shards;
    } else {
      f.meta.erase("shards");
    }
    // Every term also sits where a routing over `routed` shards looks.
    f.records.assign(kShardCount, {});
    for (const std::string& t : {high, low}) {
      const uint64_t h = xxh64_hash(t);
      std::string value;
      const std::vector<Posting> p = {{1, 0}};
      encode_record(RecordEntry{t, p}, &value);
      // Places each term where routing over `routed` shards looks. With "12", for instance, a high
      // term from shard 13 lands in shard 13 & 7 = 5, and with "1" both terms land in shard 0.
      f.records[h & (c.routed - 1)][h] = value;
    }
    // Only the routed shards exist: the others are never opened.
    f.shard_files = c.routed;
    // Each case reuses path_, so shard files left from an earlier case with more shards are
    // removed before fewer are written.
    for (uint32_t i = 0; i < kShardCount; ++i) fs::remove(shard_path(path_, i));
    f.write(path_);
    auto bundle = open_cached_shards(path_);
    ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
    // The bundle opens exactly the routed number of shards, and both probe terms are still found.
    EXPECT_EQ(bundle.value().shards.size(), c.routed);
    auto pairs = lookup_pair_terms(path_, views({high, low}), 1);
    ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
    EXPECT_EQ(pairs.value().size(), 2u);
  }
}

TEST_F(LookupTest, FileThatNeedsRepairOrIsLockedFails) {
  small_fullmap().write(path_);
  {
    // A writer holding the file keeps readers out.
    auto writer = storage::Database::builder().create(path_);
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    auto rows = lookup_terms(path_, views({"ins"}), 1);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(error_text(rows.error()), "Database already open. Cannot acquire lock.");
  }
  // A writer that ended without closing leaves a file that needs repair.
  const std::string other = fs::canonical(dir_.path()).string() + "/crashed.qdb";
  small_fullmap().write(other);
  // Only the primary is removed, so the child creates a new primary at that path next to the shard
  // files just written.
  fs::remove(other);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit right after commit, so the database is never closed. Exit codes
  // 2–4 tell which step failed.
  if (child == 0) {
    auto db = storage::Database::builder().create(other);
    if (!db.ok()) _exit(2);
    auto txn = db.value().begin_write();
    if (!txn.ok()) _exit(3);
    if (!std::move(txn).value().commit().ok()) _exit(4);
    _exit(0);  // no close: the recovery flag stays set
  }
  // A bounded wait, so a hung child fails this test instead of stalling the run.
  const int status = test::wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto rows = lookup_terms(other, views({"ins"}), 1);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(error_text(rows.error()),
            "fullmap DB is outdated or needs repair; rebuild with 'quorvendel build-fullmap'");
}

TEST_F(LookupTest, MissingFileFailsEvenForNoTerms) {
  // Even with no terms, the file is opened and the missing file is reported. Once it exists, the
  // same empty query answers with an empty result.
  auto rows = lookup_terms(path_, {}, std::nullopt);
  ASSERT_FALSE(rows.ok());
  auto pairs = lookup_pair_terms(path_, {}, std::nullopt);
  ASSERT_FALSE(pairs.ok());
  small_fullmap().write(path_);
  auto empty = lookup_pair_terms(path_, {}, std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty.value().empty());
}

TEST(LookupWorkers, CountRules) {
  // Below LOOKUP_PARALLEL_MIN terms the default is one worker; at the minimum it becomes
  // available_cpus().
  EXPECT_EQ(default_lookup_workers(0), 1u);
  EXPECT_EQ(default_lookup_workers(LOOKUP_PARALLEL_MIN - 1), 1u);
  EXPECT_EQ(default_lookup_workers(LOOKUP_PARALLEL_MIN), available_cpus());
  // A request of 0 workers, or a batch of 0 or 1 terms, gives one worker. An explicit 8 over 5000
  // terms is honoured, and with no request the count follows the term count and is capped by the
  // CPUs.
  EXPECT_EQ(lookup_worker_count(0, 5000), 1u);
  EXPECT_EQ(lookup_worker_count(8, 1), 1u);
  EXPECT_EQ(lookup_worker_count(8, 0), 1u);
  EXPECT_EQ(lookup_worker_count(8, 5000), 8u);
  EXPECT_EQ(lookup_worker_count(std::nullopt, 1023), 1u);
  EXPECT_EQ(lookup_worker_count(std::nullopt, 5000), std::min<size_t>(available_cpus(), 5000));
}

// ---- cache and pinning ----

TEST_F(LookupTest, TwoLookupsOpenEachFileOnce) {
  small_fullmap().write(path_);
  const uint64_t before = fresh_opens_for_test();
  ASSERT_TRUE(lookup_terms(path_, views({"ins"}), 1).ok());
  // The first lookup makes 17 fresh opens: the primary and its 16 shard files.
  EXPECT_EQ(fresh_opens_for_test() - before, 17u);
  ASSERT_TRUE(lookup_terms(path_, views({"ins"}), 1).ok());
  ASSERT_TRUE(lookup_pair_terms(path_, views({"ins"}), 1).ok());
  // The repeated row lookup and the pair lookup on the same path reuse the cached bundle, so the
  // count stays at 17.
  EXPECT_EQ(fresh_opens_for_test() - before, 17u);
}

TEST_F(LookupTest, DeletedFilesAnswerFromTheCache) {
  small_fullmap().write(path_);
  ASSERT_TRUE(lookup_pair_terms(path_, views({"ins"}), 1).ok());
  // With every file deleted, the cached bundle still answers.
  fs::remove(path_);
  for (uint32_t i = 0; i < kShardCount; ++i) fs::remove(shard_path(path_, i));
  auto rows = lookup_terms(path_, views({"ins"}), 1);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(rows.value().record_count(), 1u);
}

TEST_F(LookupTest, OnlyPrimaryDeletedNeverPins) {
  small_fullmap().write(path_);
  ASSERT_TRUE(lookup_pair_terms(path_, views({"ins"}), 1).ok());
  // With only the primary gone, the shards no longer match a primary. Pinning retries 5 times and
  // then fails with the full path in its message.
  fs::remove(path_);
  auto rows = lookup_terms(path_, views({"ins"}), 1);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(error_text(rows.error()),
            "fullmap at " + path_ +
                " kept changing generation; could not pin one primary-plus-shards bundle after "
                "5 attempts");
}

TEST_F(LookupTest, MixedBuildIdsNeverPin) {
  CraftedFullmap f = small_fullmap();
  // Shard 9 claims build 8 while the rest claim 7, so no attempt ever sees one build and pinning
  // fails the same way.
  f.shard_build_ids[9] = "8";
  f.write(path_);
  auto pairs = lookup_pair_terms(path_, views({"ins"}), 1);
  ASSERT_FALSE(pairs.ok());
  EXPECT_NE(error_text(pairs.error()).find("kept changing generation"), std::string::npos);
}

TEST_F(LookupTest, ReplacedFilesAnswerFromTheNewBuild) {
  CraftedFullmap old = small_fullmap(7);
  old.write(path_);
  ASSERT_TRUE(lookup_pair_terms(path_, views({"ins"}), 1).ok());
  // Another process replaces every file with a build that knows other terms.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CraftedFullmap next = small_fullmap(9);
    next.add_term("glucose", {{3, 1}});
    next.write(path_);
    // The child's exit code reports whether anything failed in the child, because gtest failures
    // there would not reach the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const int status = test::wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto bundle = open_cached_shards(path_);
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_EQ(bundle.value().build_id, 9u);
  auto pairs = lookup_pair_terms(path_, views({"glucose"}), 1);
  ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
  EXPECT_EQ(pairs.value().size(), 1u);
}

// The files are replaced just before the bundle is pinned: names, records
// and CURIE rows must all come from the new generation. Both generations
// give out the same ids in opposite orders, so a primary of the other
// generation would still resolve every id, to wrong texts.
CraftedFullmap swapped_ids(bool second) {
  // For term t_i the first generation uses id i and the second uses id 3−i, with local id i in
  // both. Query "t0" therefore hits id 0 in X and id 3 in Y. If Y's shards were read against X's
  // primary, id 3 would render as "XP:3" instead of "YP:0".
  CraftedFullmap f(second ? 20 : 10);
  f.prefixes = {{0, second ? "YP" : "XP"}};
  f.categories = {{0, second ? "ycat" : "xcat"}};
  f.sources = {{0, second ? "ysrc" : "xsrc"}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t id = second ? 3 - i : i;
    f.add_curie(id, 0, std::to_string(i), "n" + std::to_string(i), 0, 0);
    f.add_term("t" + std::to_string(i), {{id, 0}});
  }
  return f;
}

TEST_F(LookupTest, RowsComeFromThePinnedGeneration) {
  swapped_ids(false).write(path_);
  const std::vector<std::string> terms = {"t0", "t3"};
  auto first = lookup_terms(path_, views(terms), 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(render(first.value(), terms),
            (std::vector<std::string>{"t0 -> XP:0 | n0 | xcat | 0 | xsrc | 2026jul22",
                                      "t3 -> XP:3 | n3 | xcat | 0 | xsrc | 2026jul22"}));
  // The hook lambda captures nothing, so it reads the path from this static.
  static std::string path;
  path = path_;
  PinTestHooks& hooks = pin_test_hooks();
  hooks.before_attempt = [](int attempt) {
    // Rewrites the files with the second generation just before the first pin attempt, so the
    // bundle pinned must be that generation throughout.
    if (attempt == 1) swapped_ids(true).write(path);
  };
  auto second = lookup_terms(path_, views(terms), 1);
  // Cleared before the asserts, so an early return from a failed ASSERT cannot leave the hook
  // installed for later tests.
  hooks = PinTestHooks{};
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(render(second.value(), terms),
            (std::vector<std::string>{"t0 -> YP:0 | n0 | ycat | 0 | ysrc | 2026jul22",
                                      "t3 -> YP:3 | n3 | ycat | 0 | ysrc | 2026jul22"}));
}

// ---- the parallel path ----

struct HookScope {
  // Installs the global hooks for a scope and restores the empty hooks on destruction, including
  // when an ASSERT returns early.
  explicit HookScope(LookupTestHooks hooks) { lookup_test_hooks() = hooks; }
  ~HookScope() { lookup_test_hooks() = LookupTestHooks{}; }
};

// Terms spread over all 16 shards, every one stored.
std::vector<std::string> spread_terms(CraftedFullmap* f, size_t n) {
  // The postings alternate between sources 0 and 1. That these 400 terms cover all 16 shards comes
  // from their hashes, and the bucket test checks it.
  std::vector<std::string> terms;
  for (size_t i = 0; i < n; ++i) {
    terms.push_back("term " + std::to_string(i));
    f->add_term(terms.back(), {{1, static_cast<uint8_t>(i % 2)}});
  }
  return terms;
}

TEST_F(LookupTest, ModelBasedAgainstAMap) {
  const uint64_t seed = storage_test_support::random_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  CraftedFullmap f = small_fullmap();
  std::map<std::string, std::vector<Posting>> model;
  // 3000 random terms drawn from w0–w99999. Each gets 0–3 postings of CURIEs 1–3 and sources 0–1,
  // sorted and deduplicated the way the store returns them.
  for (int i = 0; i < 3000; ++i) {
    std::string term = "w" + std::to_string(rng() % 100000);
    std::vector<Posting> postings;
    for (size_t k = rng() % 4; k > 0; --k) {
      postings.push_back({static_cast<uint32_t>(1 + rng() % 3), static_cast<uint8_t>(rng() % 2)});
    }
    sort_unique_postings(&postings);
    model[term] = postings;
    f.add_term(term, postings);
  }
  f.write(path_);
  auto bundle = open_cached_shards(path_);
  ASSERT_TRUE(bundle.ok());
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> terms;
    // Round 0 queries a single term, and later rounds up to 4999. Queries range over w0–w199999,
    // so many of them miss and repeats are common.
    const size_t n = round == 0 ? 1 : rng() % 5000;
    for (size_t i = 0; i < n; ++i) terms.push_back("w" + std::to_string(rng() % 200000));
    std::vector<std::string> expected;
    for (const std::string& t : terms) {
      auto it = model.find(t);
      if (it == model.end()) continue;
      std::string line = t + ":";
      for (const Posting& p : it->second) {
        line += " (" + std::to_string(p.curie_id) + "," + std::to_string(p.source_id) + ")";
      }
      expected.push_back(line);
    }
    // The worker counts go past the 16 buckets, so counts above the bucket count are covered too.
    for (size_t workers : {1, 2, 4, 8, 16, 32}) {
      auto pairs = lookup_pair_terms_db(bundle.value().shards, views(terms), workers);
      ASSERT_TRUE(pairs.ok()) << pairs.error().to_string();
      EXPECT_EQ(render(pairs.value(), terms), expected) << n << " terms, " << workers;
    }
  }
}

TEST_F(LookupTest, ThreadsStartWithTheFirstBucketsAndTheCallerWithTheNext) {
  CraftedFullmap f = small_fullmap();
  const std::vector<std::string> terms = spread_terms(&f, 400);
  f.write(path_);
  auto bundle = open_cached_shards(path_);
  ASSERT_TRUE(bundle.ok());
  static std::mutex mu;
  // Static because the hook lambda captures nothing. The mutex serializes the hook calls that
  // arrive from the worker threads.
  static std::map<uint32_t, std::vector<std::thread::id>> ran_on;
  ran_on.clear();
  HookScope hooks(LookupTestHooks{.on_bucket = [](uint32_t shard) {
    std::lock_guard<std::mutex> lock(mu);
    ran_on[shard].push_back(std::this_thread::get_id());
  }});
  // With 4 workers, buckets 0–3 start on four spawned threads and bucket 4 on the caller. The
  // checks below require five distinct threads in all and each bucket run exactly once.
  auto pairs = lookup_pair_terms_db(bundle.value().shards, views(terms), 4);
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(render(pairs.value(), terms).size(), terms.size());
  // Every bucket once; the first four on four threads of their own, the
  // fifth on the caller; the rest on whoever is free.
  ASSERT_EQ(ran_on.size(), 16u);
  std::set<std::thread::id> all, first;
  for (auto& [shard, ids] : ran_on) {
    ASSERT_EQ(ids.size(), 1u) << shard;
    all.insert(ids[0]);
    if (shard < 4) first.insert(ids[0]);
  }
  EXPECT_EQ(first.size(), 4u);
  EXPECT_FALSE(first.count(std::this_thread::get_id()));
  EXPECT_EQ(ran_on[4][0], std::this_thread::get_id());
  EXPECT_EQ(all.size(), 5u);
}

// Failures on the parallel path: the first wins (the caller's buckets before
// the joins), and no thread outlives the call.
TEST_F(LookupTest, ConcurrentFailuresJoinEveryThread) {
  CraftedFullmap f = small_fullmap();
  std::vector<std::string> terms = spread_terms(&f, 400);
  // A value of shard 2 (the caller's first bucket with 2 workers) that does
  // not decode.
  std::string cut;
  // Searches names until one hashes into shard 2, the first bucket the caller takes when there are
  // 2 workers.
  for (int i = 0; cut.empty(); ++i) {
    std::string t = "cut" + std::to_string(i);
    if ((xxh64_hash(t) & 15) == 2) cut = t;
  }
  const uint64_t h = xxh64_hash(cut);
  // Stored directly under the term's hash so that decoding this value fails on the caller's
  // bucket.
  f.records[2][h] = std::string("\x05\0\0\0\0\0\0\0ab", 10);
  terms.push_back(cut);
  f.write(path_);
  auto bundle = open_cached_shards(path_);
  ASSERT_TRUE(bundle.ok());
  const auto& shards = bundle.value().shards;

  static std::atomic<int> finished{0};
  static std::atomic<bool> panic_on_thread{false};
  // Bucket 0 sleeps 100 ms before counting, so finished == 1 at return proves that its thread was
  // joined. Bucket 1 panics only while panic_on_thread is set.
  auto slow = [](uint32_t shard) {
    if (shard == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished.fetch_add(1);
    }
    if (shard == 1 && panic_on_thread.load()) storage::panic("bucket panicked");
  };
  {
    // The caller's decoding failure wins over the panicking thread, and the
    // slow thread has finished when the call returns.
    finished = 0;
    panic_on_thread = true;
    HookScope hooks(LookupTestHooks{.on_bucket = slow});
    auto r = lookup_pair_terms_db(shards, views(terms), 2);
    ASSERT_FALSE(r.ok());
    // The caller's decoding error is reported instead of the thread panic.
    EXPECT_NE(error_text(r.error()), kLookupThreadPanicked);
    EXPECT_EQ(finished.load(), 1);
  }
  // With the bad term removed, the panic from bucket 1 is the only failure left, and it surfaces
  // as kLookupThreadPanicked.
  terms.pop_back();
  {
    finished = 0;
    panic_on_thread = true;
    HookScope hooks(LookupTestHooks{.on_bucket = slow});
    auto r = lookup_pair_terms_db(shards, views(terms), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), kLookupThreadPanicked);
    EXPECT_EQ(finished.load(), 1);
  }
  {
    // A thread that cannot start is a panic, after the started ones ended.
    finished = 0;
    panic_on_thread = false;
    // One of the threads for the 4 workers fails to start. The call panics with the spawn error,
    // but only after the bucket-0 thread has finished.
    HookScope hooks(LookupTestHooks{.on_bucket = slow, .fail_thread_start = 1});
    EXPECT_EQ(storage::test::panic_text([&] {
                (void)lookup_pair_terms_db(shards, views(terms), 4);
              }),
              "failed to spawn thread: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(finished.load(), 1);
  }
  {
    // A panic on the calling thread's bucket also waits for the threads.
    finished = 0;
    // With 2 workers, bucket 2 runs on the caller, so this panic starts on the calling thread; the
    // slow bucket-0 thread is still joined first.
    HookScope hooks(LookupTestHooks{.on_bucket = [](uint32_t shard) {
      if (shard == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished.fetch_add(1);
      }
      if (shard == 2) storage::panic("caller bucket panicked");
    }});
    EXPECT_EQ(storage::test::panic_text([&] {
                (void)lookup_pair_terms_db(shards, views(terms), 2);
              }),
              "caller bucket panicked");
    EXPECT_EQ(finished.load(), 1);
  }
}

// Lookups loop on several threads while another thread rebuilds the same
// path from X and Y in turn: every answer is X's or Y's, or an error.
TEST_F(LookupTest, ConcurrentRebuildGivesOneGenerationPerAnswer) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Fewer rounds under thread or address sanitizers. RS_STRESS_ROUNDS overrides either default.
  constexpr int kDefaultRounds = 5;
#else
  constexpr int kDefaultRounds = 12;
#endif
  const int rounds = std::getenv("RS_STRESS_ROUNDS") ? std::atoi(std::getenv("RS_STRESS_ROUNDS"))
                                                     : kDefaultRounds;
  auto make = [](bool y, uint64_t build) {
    CraftedFullmap f(build);
    f.prefixes = {{0, y ? "YP" : "XP"}};
    f.categories = {{0, y ? "ycat" : "xcat"}};
    f.sources = {{0, y ? "ysrc" : "xsrc"}};
    // The same ids in both, given out in opposite orders: rows hydrated
    // from the other build's primary would still resolve, to wrong texts.
    for (uint32_t i = 0; i < 40; ++i) {
      // Ids are reversed in Y. The local id "x"+i or "y"+i and the taxon i name each row's own
      // term, so a row mixing two builds shows as a wrong text, e.g. Y's term 0 is id 39, which
      // X's primary calls x39.
      const uint32_t id = y ? 39 - i : i;
      f.add_curie(id, 0, (y ? "y" : "x") + std::to_string(i), "name", 0,
                  static_cast<int32_t>(i));
      f.add_term("term " + std::to_string(i), {{id, 0}});
    }
    return f;
  };
  std::vector<std::string> terms;
  // Queries terms 0, 3, …, 39 (14 terms) plus "absent". The expected rows skip "absent", which
  // yields none.
  for (uint32_t i = 0; i < 40; i += 3) terms.push_back("term " + std::to_string(i));
  terms.push_back("absent");
  auto expected = [&](bool y) {
    std::vector<std::string> out;
    for (const std::string& t : terms) {
      if (t == "absent") continue;
      // Strips "term " to get the number that the local id and the taxon repeat.
      const std::string i = t.substr(5);
      out.push_back(t + " -> " + (y ? "YP:y" : "XP:x") + i + " | name | " +
                    (y ? "ycat" : "xcat") + " | " + i + " | " + (y ? "ysrc" : "xsrc") +
                    " | 2026jul22");
    }
    return out;
  };
  const std::vector<std::string> x_rows = expected(false), y_rows = expected(true);
  make(false, 1).write(path_);

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // Readers alternate between 1 and 4 lookup threads. Errors while files are being replaced are
    // allowed, but every answer must equal X's or Y's rows in full.
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        auto rows = lookup_terms(path_, views(terms), r % 2 == 0 ? 1 : 4);
        if (!rows.ok()) continue;
        std::vector<std::string> got = render(rows.value(), terms);
        if (got != x_rows && got != y_rows) mixed.fetch_add(1);
        answers.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    // Each round evicts the cached bundle and writes a new build id (2, 3, …), alternating Y and
    // X. Readers must then reopen, possibly while the files are half written.
    ASSERT_TRUE(evict_cached_paths(path_).ok());
    make(round % 2 == 0, 2 + round).write(path_);
  }
  // The last generation stays: readers answer from it at the latest.
  for (int i = 0; i < 1000 && answers.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace rs::fullmap
