/*
 * Merges the sorted run files spilled during ingestion. MergeHeap does a k-way merge of term runs
 * ordered by hash and then term bytes, joining the postings of equal terms. ShardRecords groups
 * all terms of one hash into a single encoded record keyed by that hash, and fill_batch packs
 * those records into a RecordBatch that demands strictly rising keys. CurieMerge merges CURIE rows
 * ordered by id and position and hands out only the first row of each id. Both merges first let
 * reduce_runs fold the runs in groups of at most fan_in into intermediate files, which their
 * destructors delete, and each next() lends views valid only until the following call.
 */
#include "src/fullmap/merge.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "src/fullmap/pool.h"
#include "src/fullmap/run_reduce.h"
#include "src/fullmap/thread.h"
#include "src/xxh64.h"
#include "storage/src/panic.h"

namespace rs::fullmap {
namespace {

using storage::Err;
using storage::IoError;

// kMaxRunFanIn caps how many runs one merge reads at once; kReservedFds are descriptors held back
// from the soft limit for everything else.
constexpr size_t kMaxRunFanIn = 32;
constexpr uint64_t kReservedFds = 128;
// How many records a merge yields between two looks at whether the build was
// stopped.
constexpr size_t kStopPointRecords = 1 << 16;

// A reader's buffer: no larger than the file, so that merges of many small
// runs stay small.
size_t buffer_for(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return kSpillReadBufferBytes;
  // Example: a 1000-byte run gets a 4096-byte buffer, and a run larger than kSpillReadBufferBytes
  // gets exactly that, as does a file whose size cannot be read.
  return static_cast<size_t>(std::clamp<uint64_t>(size, 4096, kSpillReadBufferBytes));
}

std::string intermediate_path(const MergeOptions& options, uint64_t n) {
  char digits[32];
  // Eight zero-padded digits: n = 7 gives "00000007", and larger numbers just grow longer.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(n));
  std::string out = options.scratch_dir;
  // A slash is added unless the directory already ends in one or is empty; with an empty directory
  // the file lands in the working directory.
  if (!out.empty() && out.back() != '/') out += '/';
  out += "merge_" + options.scratch_tag + "_" + digits + ".bin";
  return out;
}

void unlink_all(const std::vector<std::string>& paths) {
  // Failures to unlink are ignored.
  for (const std::string& p : paths) (void)::unlink(p.c_str());
}

// CURIE frame layout: u32 CURIE id, u32 file, u64 line, u32 row length, then the row bytes. The
// length goes through frame_field before anything is written, so a failing length writes no part
// of the frame.
IoResult<void> write_curie_frame(SpillWriter* out, const CurieMerge::Row& row) {
  TRY_ASSIGN(uint32_t n, frame_field(row.row.size(), "CURIE row length"));
  TRY(out->write_u32(row.curie_id));
  TRY(out->write_u32(row.position.file));
  TRY(out->write_u64(row.position.line));
  TRY(out->write_u32(n));
  return out->write(row.row.data(), row.row.size());
}

}  // namespace

// Files one merge may open: the spare descriptors split over the merges running in parallel, kept
// between 2 and kMaxRunFanIn. Example: soft 1024 with 4 in parallel gives (1024 - 128) / 4 = 224,
// capped to 32; soft 200 with 4 gives 18; a soft limit at or below 128 gives 2. parallel 0 counts
// as 1.
size_t run_fan_in(uint64_t soft, size_t parallel) {
  const uint64_t spare = soft > kReservedFds ? soft - kReservedFds : 0;
  return static_cast<size_t>(
      std::clamp<uint64_t>(spare / std::max<size_t>(parallel, 1), 2, kMaxRunFanIn));
}

size_t run_fan_in(size_t parallel) {
  struct rlimit lim;
  // An unreadable limit drops the fan-in to the minimum of 2; an unlimited soft limit gives the
  // maximum.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return run_fan_in(uint64_t{0}, parallel);
  return run_fan_in(lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur, parallel);
}

// ---- TermRunWriter ----

IoResult<TermRunWriter> TermRunWriter::create(const std::string& path) {
  TRY_ASSIGN(SpillWriter out, SpillWriter::create(path));
  return TermRunWriter(std::move(out));
}

// Term frame layout: u32 term length, term bytes, u32 posting count, then the postings as raw
// kPostingBytes records. Both counts are checked before anything is written.
IoResult<void> TermRunWriter::write(std::string_view term, std::span<const Posting> postings) {
  TRY_ASSIGN(uint32_t t, frame_field(term.size(), "term"));
  TRY_ASSIGN(uint32_t p, frame_field(postings.size(), "posting count"));
  TRY(out_.write_u32(t));
  TRY(out_.write(term.data(), term.size()));
  TRY(out_.write_u32(p));
  // An empty span may have no storage behind it at all.
  if (postings.empty()) return {};
  return out_.write(postings.data(), postings.size() * kPostingBytes);
}

// ---- MergeHeap ----

IoResult<MergeHeap> MergeHeap::open(std::span<const std::string> runs,
                                    const MergeOptions& options) {
  MergeHeap heap;
  // options.hash, when given, replaces xxh64_hash; the merge order and the keys ShardRecords emits
  // follow it, so the runs must be sorted by the same hash.
  heap.hash_ = options.hash != nullptr ? options.hash : &xxh64_hash;
  // Folds one group of runs into one intermediate file: a nested MergeHeap, with fan_in set to the
  // group's own size, merges the group, and every merged term is written back as a term frame.
  MergeGroup group = [&options](std::span<const std::string> part,
                                const std::string& out) -> IoResult<void> {
    MergeOptions flat = options;
    flat.fan_in = part.size();
    TRY_ASSIGN(MergeHeap sub, MergeHeap::open(part, flat));
    TRY_ASSIGN(TermRunWriter writer, TermRunWriter::create(out));
    for (;;) {
      TRY_ASSIGN(std::optional<Term> t, sub.next());
      if (!t) break;
      TRY(writer.write(t->term, t->postings));
    }
    return writer.finish();
  };
  std::vector<std::string> intermediates;
  // The intermediates that reduce_runs created are kept for the destructor to remove; the paths it
  // returns are the runs this heap reads directly.
  TRY_ASSIGN(std::vector<std::string> paths,
             reduce_runs(std::vector<std::string>(runs.begin(), runs.end()), options.fan_in,
                         [&](uint64_t n) { return intermediate_path(options, n); }, group,
                         &intermediates));
  heap.intermediates_ = std::move(intermediates);
  heap.readers_.reserve(paths.size());
  // entries_ gets one slot per run, indexed by run number.
  heap.entries_.resize(paths.size());
  for (const std::string& path : paths) {
    TRY_ASSIGN(RunReader r, RunReader::open(path, buffer_for(path)));
    heap.readers_.push_back(std::move(r));
  }
  // Primes the heap with each run's first term; an empty run never joins it.
  for (uint32_t i = 0; i < heap.readers_.size(); ++i) TRY(heap.advance(i));
  return heap;
}

MergeHeap::~MergeHeap() {
  // Readers are closed before their files are unlinked.
  readers_.clear();
  unlink_all(intermediates_);
}

// Ordering for the std heap calls, which keep the greatest element on top: a run that sorts after
// another has lower priority, so the top holds the smallest hash and then the smallest term bytes.
// The run index breaks the last tie, so the order is total.
bool MergeHeap::after(uint32_t a, uint32_t b) const {
  const Entry& x = entries_[a];
  const Entry& y = entries_[b];
  if (x.hash != y.hash) return x.hash > y.hash;
  const int c = x.term.compare(y.term);
  if (c != 0) return c > 0;
  return a < b;
}

IoResult<void> MergeHeap::advance(uint32_t run) {
  TRY_ASSIGN(std::optional<TermFrame> frame, readers_[run].read_frame());
  if (!frame) return {};
  Entry& e = entries_[run];
  // Copied into the run's entry, so the term stays readable after the reader moves on.
  e.term.assign(frame->term);
  e.postings.assign(frame->postings.begin(), frame->postings.end());
  // Hashed once per term here; after and ShardRecords both use the stored value.
  e.hash = hash_(e.term);
  heap_.push_back(run);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](uint32_t a, uint32_t b) { return after(a, b); });
  return {};
}

IoResult<std::optional<MergeHeap::Term>> MergeHeap::next() {
  auto cmp = [this](uint32_t a, uint32_t b) { return after(a, b); };
  // The runs taken last time move on only now: their bytes were lent out.
  for (uint32_t r : taken_) TRY(advance(r));
  taken_.clear();
  if (heap_.empty()) return std::optional<Term>();
  // Pops the smallest term, then every other run whose current term has the same hash and bytes.
  // All of them go into taken_ and advance on the next call.
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  const uint32_t first = heap_.back();
  heap_.pop_back();
  taken_.push_back(first);
  const Entry& top = entries_[first];
  while (!heap_.empty()) {
    const Entry& e = entries_[heap_.front()];
    if (e.hash != top.hash || e.term != top.term) break;
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    taken_.push_back(heap_.back());
    heap_.pop_back();
  }
  // top stays readable because its run advances only on the next call.
  std::span<const Posting> postings = top.postings;
  // Example: run 0 holds "x" with postings {1, 3} and run 2 holds "x" with {2, 3}. Both are taken,
  // their postings are joined in postings_ and passed through sort_unique_postings, and one Term
  // comes out.
  if (taken_.size() > 1) {
    postings_.clear();
    for (uint32_t r : taken_) {
      postings_.insert(postings_.end(), entries_[r].postings.begin(),
                       entries_[r].postings.end());
    }
    sort_unique_postings(&postings_);
    postings = postings_;
  } else if (!std::is_sorted(postings.begin(), postings.end()) ||
             std::adjacent_find(postings.begin(), postings.end()) != postings.end()) {
    // A run holds its postings sorted; a damaged one is mended, not trusted.
    postings_.assign(postings.begin(), postings.end());
    sort_unique_postings(&postings_);
    postings = postings_;
  }
  // The Term views either the entry or postings_, both unchanged until the next call.
  return std::optional<Term>(Term{top.hash, top.term, postings});
}

// ---- ShardRecords ----

IoResult<ShardRecords> ShardRecords::open(std::span<const std::string> runs,
                                          const MergeOptions& options) {
  TRY_ASSIGN(MergeHeap heap, MergeHeap::open(runs, options));
  return ShardRecords(std::move(heap));
}

// pending_ holds one term read ahead, the first term of the next hash. Example: terms (h1, "a"),
// (h1, "b"), (h2, "c") give key h1 with a chain of "a" and "b", and "c" waits in pending_ for the
// next call.
IoResult<bool> ShardRecords::next(uint64_t* key, std::string_view* value) {
  if (done_) return false;
  if (!pending_) {
    TRY_ASSIGN(pending_, heap_.next());
    if (!pending_) {
      done_ = true;
      return false;
    }
  }
  const uint64_t hash = pending_->hash;
  size_t n = 0;
  // Terms of one hash come out in ascending byte order: chained as they come.
  while (pending_ && pending_->hash == hash) {
    // terms_ and postings_ only grow, and their slots are reused across calls. The copies are
    // needed because heap_.next() ends the views of the previous term.
    if (terms_.size() <= n) {
      terms_.emplace_back();
      postings_.emplace_back();
    }
    terms_[n].assign(pending_->term);
    postings_[n].assign(pending_->postings.begin(), pending_->postings.end());
    ++n;
    TRY_ASSIGN(pending_, heap_.next());
  }
  // done_ keeps later calls from asking the exhausted heap again.
  if (!pending_) done_ = true;
  entries_.clear();
  // entries_ views terms_ and postings_; these, and value_ that *value points into, stay unchanged
  // until the next call.
  for (size_t i = 0; i < n; ++i) entries_.push_back(RecordEntry{terms_[i], postings_[i]});
  value_.clear();
  encode_record_chain(entries_, &value_);
  *key = hash;
  *value = value_;
  return true;
}

// ---- RecordBatch ----

RecordBatch::RecordBatch(size_t insert_batch) {
  // insert_batch 0 means no batch bound; either way the reservation is capped at kMaxBatchReserve.
  index_.reserve(insert_batch == 0 ? kMaxBatchReserve
                                   : std::min(insert_batch, kMaxBatchReserve));
}

void RecordBatch::push(uint64_t key, std::string_view value) {
  // Keys must rise strictly across every push since construction, and an equal or smaller key
  // panics. clear() keeps last_key_, so the rule spans batches too.
  if (last_key_ && key <= *last_key_) {
    storage::panic("record keys out of order: " + std::to_string(key) + " after " +
                   std::to_string(*last_key_));
  }
  last_key_ = key;
  // Values are packed back to back in bytes_, and the index keeps each value's key, offset and
  // length.
  index_.push_back(Index{key, bytes_.size(), value.size()});
  bytes_.append(value);
}

void RecordBatch::clear() {
  index_.clear();
  bytes_.clear();
}

// Fills the batch until it holds insert_batch records, with no bound when that is 0. It returns
// true when the batch filled up and more may follow, and false once the records are exhausted; the
// batch may still hold the last ones then.
IoResult<bool> fill_batch(ShardRecords* records, RecordBatch* batch, size_t insert_batch) {
  uint64_t key;
  std::string_view value;
  for (size_t n = 0; insert_batch == 0 || batch->size() < insert_batch; ++n) {
    // Runs merged evenly refill their buffers all at once, and then not for
    // a long while.
    if (n % kStopPointRecords == 0) stop_point();
    TRY_ASSIGN(bool more, records->next(&key, &value));
    if (!more) return false;
    batch->push(key, value);
  }
  return true;
}

uint64_t count_term_run_frames(std::span<const std::vector<std::string>> term_runs) {
  // Collects pointers into term_runs, which must not change while the runs are counted.
  std::vector<const std::string*> paths;
  for (const auto& shard : term_runs) {
    for (const std::string& p : shard) paths.push_back(&p);
  }
  // Reading every run is the build's last serial step before the writers
  // start: the runs are counted in parallel on the calling pool.
  std::vector<uint64_t> counts(paths.size(), 0);
  // Each task writes only its own slot in counts, so no lock is needed; a run whose count fails
  // adds 0 to the sum.
  parallel_for(paths.size(), [&](size_t i) {
    IoResult<uint64_t> n = count_run_frames(*paths[i]);
    if (n.ok()) counts[i] = *n;
  });
  uint64_t sum = 0;
  for (uint64_t n : counts) sum += n;
  return sum;
}

// ---- CurieMerge ----

IoResult<CurieMerge> CurieMerge::open(std::span<const std::string> runs,
                                      const MergeOptions& options) {
  // The same folding as in MergeHeap::open, with CURIE frames written back.
  MergeGroup group = [&options](std::span<const std::string> part,
                                const std::string& out) -> IoResult<void> {
    MergeOptions flat = options;
    flat.fan_in = part.size();
    TRY_ASSIGN(CurieMerge sub, CurieMerge::open(part, flat));
    TRY_ASSIGN(SpillWriter writer, SpillWriter::create(out));
    for (;;) {
      TRY_ASSIGN(std::optional<Row> row, sub.next());
      if (!row) break;
      TRY(write_curie_frame(&writer, *row));
    }
    return writer.finish();
  };
  CurieMerge merge;
  std::vector<std::string> intermediates;
  TRY_ASSIGN(std::vector<std::string> paths,
             reduce_runs(std::vector<std::string>(runs.begin(), runs.end()), options.fan_in,
                         [&](uint64_t n) { return intermediate_path(options, n); }, group,
                         &intermediates));
  merge.intermediates_ = std::move(intermediates);
  merge.readers_.reserve(paths.size());
  merge.entries_.resize(paths.size());
  for (const std::string& path : paths) {
    TRY_ASSIGN(CurieRunReader r, CurieRunReader::open(path, buffer_for(path)));
    merge.readers_.push_back(std::move(r));
  }
  // Primes the heap with each run's first row.
  for (uint32_t i = 0; i < merge.readers_.size(); ++i) TRY(merge.advance(i));
  return merge;
}

CurieMerge::~CurieMerge() {
  readers_.clear();
  unlink_all(intermediates_);
}

// Smallest CURIE id on top, then the smallest position, then the lowest run index.
bool CurieMerge::after(uint32_t a, uint32_t b) const {
  const Entry& x = entries_[a];
  const Entry& y = entries_[b];
  if (x.curie_id != y.curie_id) return x.curie_id > y.curie_id;
  if (x.position != y.position) return x.position > y.position;
  return a > b;
}

IoResult<void> CurieMerge::advance(uint32_t run) {
  TRY_ASSIGN(std::optional<CurieFrame> frame, readers_[run].next_row());
  if (!frame) return {};
  Entry& e = entries_[run];
  e.curie_id = frame->curie_id;
  e.position = frame->position;
  e.row.assign(frame->row);
  heap_.push_back(run);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](uint32_t a, uint32_t b) { return after(a, b); });
  return {};
}

// Rows of one id come out together in position order, and only the first is returned. lent_ is the
// run whose row was lent by the last call; it advances only now, so that row stayed valid until
// this call.
IoResult<std::optional<CurieMerge::Row>> CurieMerge::next() {
  auto cmp = [this](uint32_t a, uint32_t b) { return after(a, b); };
  std::optional<uint32_t> last;
  if (lent_) {
    const uint32_t r = *lent_;
    last = entries_[r].curie_id;
    lent_.reset();
    TRY(advance(r));
  }
  // Later rows of the CURIE just handed out lose to it, its earliest.
  while (last && !heap_.empty() && entries_[heap_.front()].curie_id == *last) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    const uint32_t r = heap_.back();
    heap_.pop_back();
    TRY(advance(r));
  }
  // With every run exhausted the merge ends.
  if (heap_.empty()) return std::optional<Row>();
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  const uint32_t first = heap_.back();
  heap_.pop_back();
  // The returned Row views entries_[first], which stays unchanged until the next call advances
  // that run.
  lent_ = first;
  const Entry& e = entries_[first];
  return std::optional<Row>(Row{e.curie_id, e.position, e.row});
}

}  // namespace rs::fullmap
