/*
 * Reads synonym files line by line on producer threads, sends the lines in batches through a
 * bounded channel to consumer threads, and has the consumers turn each row into interned prefix,
 * category and CURIE ids, term postings and queued CURIE rows. Producers claim whole files from a
 * shared counter. Consumers share the interning tables, whose read-then-write locking lets many
 * threads look up at once. Each consumer buffers its terms and CURIE rows and spills them to run
 * files once they pass the configured limits, then records the paths in shared lists.
 * process_synonyms starts all threads, joins them, and returns either the first error in thread
 * order or the interned names, source names and run paths.
 */
#include "src/fullmap/ingest.h"

#include <xxhash.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "src/byte_buffer.h"
#include "src/fullmap/input.h"
#include "src/fullmap/rows.h"
#include "src/fullmap/thread.h"
#include "src/module_alloc.h"
#include "src/utf8.h"
#include "src/xxh64.h"
#include "storage/src/panic.h"

namespace rs::fullmap {
namespace {

using storage::Err;
using storage::Result;

constexpr const char kTooManyCuries[] = "too many fullmap CURIEs";
constexpr const char kTooManySources[] = "too many fullmap sources";
// Text of the panic raised by unpoisoned when a lock guard reports that another thread failed
// while holding the lock.
constexpr const char kPoisoned[] = "poisoned lock: another task failed inside";
// Rows a consumer parses between two looks at whether the build was stopped
// (a batch holds a chunk of lines, tens of milliseconds of work).
constexpr size_t kStopPointRows = 4096;
// " · " (U+00B7 between blanks) in the ingestion reports.
constexpr std::string_view kDot = " \xC2\xB7 ";

// Unwraps a lock guard result; a guard that is not ok makes this thread panic instead of using the
// shared data.
template <typename G>
auto&& unpoisoned(G&& guard) {
  if (!guard.ok()) storage::panic(kPoisoned);
  return std::forward<G>(guard).value();
}

// Lines of one file, sent together: owned bytes back to back, each with its
// line number.
struct Batch {
  // A line's place in the batch's shared buffer: begin and size index bytes, and number is the
  // reader's line number, later part of the InputPosition used for the earliest-row rule of CURIE
  // rows.
  struct Line {
    size_t begin;
    size_t size;
    uint64_t number;
  };
  // Index of the file in the input's synonym list and its registered source id, shared by every
  // line of the batch.
  uint32_t file = 0;
  uint8_t source = 0;
  std::unique_ptr<ByteBuffer> bytes;
  std::vector<Line> lines;

  // A batch sized for about `chunk_bytes` of lines, so that filling it copies
  // nothing again (bounded, for a very large setting).
  static Batch start(uint32_t file, uint8_t source, size_t chunk_bytes) {
    Batch b;
    b.file = file;
    b.source = source;
    // Example: a 1 MiB chunk reserves 1 MiB plus 4096 bytes, so the line that pushes a batch past
    // the threshold fits if it is at most 4096 bytes; a chunk of 0 still gets 4096, and anything
    // above 16 MiB gets 16 MiB.
    b.bytes = std::make_unique<ByteBuffer>(std::clamp<size_t>(chunk_bytes + 4096, 4096, 16 << 20));
    return b;
  }

  // The view points into bytes, so it is valid only while the batch still owns that buffer.
  std::string_view line(const Line& l) const { return {bytes->data() + l.begin, l.size}; }
};

// A bounded channel of batches with counted ends: receiving ends once every
// sender is gone and the queue is empty; sending fails once every receiver is
// gone, so producers never wait for consumers that have all stopped.
class BatchChannel {
 public:
  // capacity bounds the queued batches; senders and receivers are the counts of ends that
  // drop_senders and drop_receivers later take down, so they must match the callers that will drop
  // them.
  BatchChannel(size_t capacity, size_t senders, size_t receivers)
      : capacity_(capacity), senders_(senders), receivers_(receivers) {}

  // False when no receiver is left (the batch is dropped).
  bool send(Batch batch) {
    std::unique_lock lock(mu_);
    // Waits while the queue is full, but also wakes once all receivers are gone, so drop_receivers
    // frees a producer blocked on a full queue.
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receivers_ == 0; });
    // Checked after the wait, so a batch is refused whenever no receiver is left, even if room
    // appeared at the same time.
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(batch));
    not_empty_.notify_one();
    return true;
  }

  // The next batch; nullopt once every sender is gone and nothing is queued.
  std::optional<Batch> recv() {
    std::unique_lock lock(mu_);
    // Queued batches are still handed out after the last sender leaves; only an empty queue with
    // no senders ends receiving.
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    // One slot is freed, so one waiting sender can go on.
    not_full_.notify_one();
    return b;
  }

  void drop_senders(size_t n) {
    std::lock_guard lock(mu_);
    // Clamped at zero, so dropping more ends than remain, as the refusal path does, cannot wrap
    // the count.
    senders_ -= std::min(n, senders_);
    // Every waiting receiver must wake to see the end, hence notify_all.
    if (senders_ == 0) not_empty_.notify_all();
  }
  void drop_receivers(size_t n) {
    std::lock_guard lock(mu_);
    receivers_ -= std::min(n, receivers_);
    if (receivers_ == 0) {
      // With no one left to receive, queued batches are thrown away, and every blocked sender
      // wakes to find send failing.
      queue_.clear();
      not_full_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Batch> queue_;
  size_t capacity_;
  size_t senders_;
  size_t receivers_;
};

// Shared by all producer threads; the pointers borrow objects owned by process_synonyms, which
// joins the threads before they go away.
struct ProducerState {
  const IngestInput* input;
  const SourceTable* sources;
  BatchChannel* channel;
  // Next index into input->synonyms to claim; fetch_add hands each file to exactly one producer.
  std::atomic<size_t> next_file{0};
  ProgressCounter lines_queued;
  uint64_t files_done = 0;  // under lines_queued's mutex
};

// Shared by all consumer threads: the interning tables, the counters that number spills, and the
// lists of run paths, each list behind its own lock.
struct IngestState {
  const IngestInput* input;
  ShardedMap prefixes{"too many fullmap prefixes"};
  ShardedMap categories{"too many fullmap categories"};
  CurieIdTable curies;
  // One number is fetched per spill, so no two spills of any consumers share one.
  std::atomic<uint64_t> term_run_seq{0};
  std::atomic<uint64_t> curie_run_seq{0};
  // One list of term run paths per shard, sized to shard_count in the constructor and indexed by
  // each RunFile's shard.
  storage::RwLock<std::vector<std::vector<std::string>>> term_runs;
  storage::RwLock<std::vector<std::string>> curie_runs;
  BatchChannel* channel;
  std::mutex receiver;  // one consumer at a time waits on the channel

  explicit IngestState(const IngestInput* in, BatchChannel* ch)
      : input(in), curies(in->first_curie_id),
        term_runs(std::vector<std::vector<std::string>>(in->shard_count)), channel(ch) {}
};

// Sends the filled batch and leaves a fresh empty one for the same file and source in its place,
// so the caller keeps appending without any check.
Result<void, PendingError> send_batch(ProducerState* state, Batch* batch) {
  Batch out = std::move(*batch);
  *batch = Batch::start(out.file, out.source, state->input->chunk_bytes);
  // A closed channel means every consumer has stopped, so the producer gives up with
  // ChannelClosed; consumer results come first in process_synonyms, so a consumer's own error is
  // the one reported.
  if (!state->channel->send(std::move(out))) return Err{PendingError(ChannelClosed{})};
  return {};
}

Result<void, PendingError> produce_file(size_t index, ProducerState* state) {
  const IngestInput& in = *state->input;
  const std::string& path = in.synonyms[index];
  const std::string name = source_name(path);
  // The name is derived the same way register_sources derived it from this path, so the lookup
  // finds it.
  const uint8_t source = state->sources->ids.at(name);
  TRY_ASSIGN(std::unique_ptr<InputStream> stream, open_reader(path));
  LineReader lines(std::move(stream), 8192);
  Batch batch = Batch::start(static_cast<uint32_t>(index), source, in.chunk_bytes);
  size_t batch_bytes = 0;
  // In the last two chunks of a plain file the batches shrink to an eighth of
  // a chunk: the file's last lines then spread over the consumers instead of
  // keeping one busy with a whole chunk while the others wait.
  const uint64_t size = plain_file_size(path);
  uint64_t read = 0;  // about: the lines' bytes and a line feed each
  std::string_view line;
  for (;;) {
    TRY_ASSIGN(bool more, lines.next(&line));
    if (!more) break;
    // The line's bytes go after the previous ones, and its begin is the buffer size before the
    // append.
    batch.lines.push_back(Batch::Line{batch.bytes->size(), line.size(), lines.line_number()});
    batch.bytes->append(line);
    // batch_bytes counts only line bytes, so the threshold ignores line feeds and the Line
    // records.
    batch_bytes += line.size();
    read += line.size() + 1;
    // Example: with chunk_bytes 1 MiB and a 10 MiB file, tail turns on once about 8 MiB are read
    // and at most 2 MiB remain, so batches go out at 128 KiB. A size of 0 keeps tail off, and min
    // keeps an overestimated read from wrapping below zero.
    const bool tail = size != 0 && size - std::min(read, size) <= 2 * uint64_t{in.chunk_bytes};
    if (batch_bytes >= (tail ? in.chunk_bytes / 8 : in.chunk_bytes)) {
      // Counted before sending, because send_batch replaces the batch with an empty one.
      const uint64_t count = batch.lines.size();
      TRY(send_batch(state, &batch));
      batch_bytes = 0;
      state->lines_queued.add(in.progress, count, [&](uint64_t queued) {
        report(in.progress, kProgressIngestion, queued, 0,
               name + std::string(kDot) + std::to_string(queued) + " rows");
      });
    }
  }
  const uint64_t count = batch.lines.size();
  // The last partial batch; an empty one is not sent, but progress is still reported so the file
  // counts as done.
  if (count > 0) TRY(send_batch(state, &batch));
  state->lines_queued.add(in.progress, count, [&](uint64_t queued) {
    // Files are counted done only here, after their last batch is queued.
    const uint64_t done = ++state->files_done;
    report(in.progress, kProgressIngestion, queued, 0,
           name + std::string(kDot) + std::to_string(queued) + " rows (" + std::to_string(done) +
               "/" + std::to_string(in.synonyms.size()) + " files)");
  });
  return {};
}

Result<void, PendingError> producer_loop(ProducerState* state) {
  for (;;) {
    // Files are claimed in list order; once the index passes the end, every later claim does too
    // and the producer returns. An error stops only this producer, and the others go on.
    const size_t i = state->next_file.fetch_add(1);
    if (i >= state->input->synonyms.size()) return {};
    TRY(produce_file(i, state));
  }
}

// One consumer's buffers and parser.
struct WorkerBuf {
  // Per-consumer state, never shared: terms gathers postings until spilled, curie_rows gathers
  // CURIE rows, and the parser and row are reused for every line.
  TermMap terms;
  std::vector<QueuedCurie> curie_rows;
  RowParser parser;
  SynonymRow row;
};

Result<void, PendingError> spill_terms(IngestState* state, WorkerBuf* buf) {
  const IngestInput& in = *state->input;
  // spill_run writes the map out per shard and may return no files at all.
  TRY_ASSIGN(std::vector<RunFile> files,
             spill_run(&buf->terms, in.spill_dir, state->term_run_seq.fetch_add(1),
                       in.shard_count));
  if (files.empty()) return {};
  // The write lock on the shared list is taken only after the files are written, so other
  // consumers are not held up by the spill's I/O.
  auto guard = unpoisoned(state->term_runs.write());
  for (RunFile& f : files) (*guard)[f.shard].push_back(std::move(f.path));
  return {};
}

Result<void, PendingError> spill_curies(IngestState* state, WorkerBuf* buf) {
  TRY_ASSIGN(std::string path, spill_curie_run(&buf->curie_rows, state->input->spill_dir,
                                               state->curie_run_seq.fetch_add(1)));
  unpoisoned(state->curie_runs.write())->push_back(std::move(path));
  return {};
}

Result<void, PendingError> process_row(IngestState* state, WorkerBuf* buf, std::string_view line,
                                       uint8_t source, InputPosition position) {
  const IngestInput& in = *state->input;
  SynonymRow& row = buf->row;
  // A parse error ends this consumer with that error; the row is overwritten by each parse.
  TRY(buf->parser.parse(line, &row));
  // Rows without a CURIE add nothing.
  if (!row.curie) return {};
  const std::string_view curie = *row.curie;
  const size_t colon = curie.find(':');
  // The CURIE splits at its first colon, which must have text on both sides: "A:b:c" gives prefix
  // "A" and local id "b:c", while ":b" and "A:" are skipped.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == curie.size()) return {};
  const std::string_view prefix = curie.substr(0, colon);
  const std::string_view local_id = curie.substr(colon + 1);
  // An excluded prefix drops the whole row, names included.
  if (in.exclude_prefixes != nullptr && !in.exclude_prefixes->empty() &&
      in.exclude_prefixes->find(prefix) != in.exclude_prefixes->end()) {
    return {};
  }
  // Prefix and category ids come from shared tables that hold at most 65536 entries each; intern
  // panics beyond that.
  const uint16_t prefix_id = state->prefixes.intern(prefix);
  // Only the first type counts. Repeated "biolink:" prefixes are cut, so "biolink:Gene" becomes
  // "Gene", and a row without types gets "NamedThing".
  std::string_view category = row.types.empty() ? std::string_view("NamedThing") : row.types[0];
  while (category.starts_with("biolink:")) category.remove_prefix(8);
  const uint16_t category_id = state->categories.intern(category);
  // Only the first taxon is kept; no taxon, or one that parse_taxon rejects, gives 0.
  const int32_t taxon = parse_taxon(row.taxa.empty() ? std::string_view() : row.taxa[0]);

  // queue_row is true when this position comes before every earlier one seen for the CURIE, so one
  // CURIE can queue several rows; CurieMerge later hands out only the first of each id.
  TRY_ASSIGN(CurieIdTable::Seen seen, state->curies.intern(curie, position));
  if (seen.queue_row) {
    // The preferred name falls back to the CURIE itself.
    const std::string_view preferred = clean_slice(row.preferred_name.value_or(curie));
    buf->curie_rows.push_back(QueuedCurie{
        seen.id, position,
        CurieRow{prefix_id, std::string(local_id), std::string(preferred), category_id, taxon}});
  }
  // Keys are probed in groups, their table slots fetched ahead, also across
  // rows.
  for (std::string_view name : row.names) emit_term_queued(name, seen.id, source, &buf->terms);
  // The CURIE is a term for itself, and so is each id that equiv maps it to.
  emit_term_queued(curie, seen.id, source, &buf->terms);
  if (in.equiv != nullptr) {
    in.equiv->lookup(curie, [&](std::string_view id) {
      emit_term_queued(id, seen.id, source, &buf->terms);
    });
  }
  // Exact all the same: the map can reach the limit only once its queue is in.
  if (buf->terms.size() + buf->terms.queued() >= in.local_spill_entries) {
    buf->terms.flush();
    // Spills only if the map is still at the limit after the flush.
    if (buf->terms.size() >= in.local_spill_entries) TRY(spill_terms(state, buf));
  }
  // CURIE rows spill on their own limit, independent of the terms.
  if (buf->curie_rows.size() >= in.curie_spill_entries) TRY(spill_curies(state, buf));
  return {};
}

// Takes batches until the channel ends, then spills what is left, so every processed row is in a
// run file before the result returns.
Result<void, PendingError> worker_loop(IngestState* state) {
  WorkerBuf buf;
  for (;;) {
    std::optional<Batch> batch;
    {
      std::lock_guard lock(state->receiver);
      batch = state->channel->recv();
    }
    if (!batch) break;
    for (size_t i = 0; i < batch->lines.size(); ++i) {
      // stop_point runs at the first row of each batch and every 4096 rows after it.
      if (i % kStopPointRows == 0) stop_point();
      const Batch::Line& l = batch->lines[i];
      TRY(process_row(state, &buf, batch->line(l), batch->source,
                      InputPosition{batch->file, l.number}));
    }
  }
  // Queued keys must reach the map before it is checked and spilled.
  buf.terms.flush();
  if (!buf.terms.empty()) TRY(spill_terms(state, &buf));
  if (!buf.curie_rows.empty()) TRY(spill_curies(state, &buf));
  return {};
}

// Runs `body`; a panic (any exception) on the thread becomes the fixed error.
template <typename F>
Result<void, PendingError> guarded(F&& body) {
  // The body's own error results pass through unchanged; only exceptions become kWorkerPanicked.
  try {
    return body();
  } catch (...) {
    // Exceptions are rethrown when storage::ending_thread() reports true, so that case is not
    // reported as a worker panic.
    if (storage::ending_thread()) throw;
    return Err{PendingError::runtime_static(kWorkerPanicked)};
  }
}

}  // namespace

// ---- names and tables ----

std::string source_name(const std::string& path) {
  // Takes the last path component and cuts its last extension, then any ".ndjson" endings:
  // "dir/Gene.ndjson.gz" gives "Gene.ndjson" and then "Gene". A name whose only dot comes first,
  // like ".x", is kept whole, and an empty or non-UTF-8 stem falls back to a fixed name.
  const std::string_view name = last_component(path);
  std::string_view stem;
  if (!name.empty()) {
    size_t dot = name.rfind('.');
    stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  }
  std::string out = (stem.empty() || !utf8::is_valid(stem)) ? std::string("BABEL")
                                                             : std::string(stem);
  while (out.ends_with(".ndjson")) out.resize(out.size() - 7);
  return out;
}

// Gives each distinct source name a one-byte id in first-seen order; paths that yield a name
// already seen share its id.
Result<SourceTable, PendingError> register_sources(std::span<const std::string> paths) {
  SourceTable table;
  for (const std::string& path : paths) {
    // Checked before each path, so at most kMaxSources names are registered, and kMaxSources must
    // fit the uint8_t ids.
    if (table.names.size() >= kMaxSources) {
      return Err{PendingError::runtime_static(kTooManySources)};
    }
    std::string name = source_name(path);
    if (table.ids.find(name) != table.ids.end()) continue;
    table.ids.emplace(name, static_cast<uint8_t>(table.names.size()));
    table.names.push_back(std::move(name));
  }
  return table;
}

// Strips any number of "NCBITaxon:" prefixes, then one sign, and then expects only digits:
// "NCBITaxon:42" gives 42 and "-7" gives -7. Anything else, including an empty string or a value
// outside int32, gives 0.
int32_t parse_taxon(std::string_view t) {
  while (t.starts_with("NCBITaxon:")) t.remove_prefix(10);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Accumulation stops once v is past INT32_MAX + 1, so v cannot overflow; INT32_MAX + 1 itself
    // is allowed so that "-2147483648" reaches INT32_MIN.
    if (v > int64_t{INT32_MAX} + 1) return 0;
  }
  if (negative) v = -v;
  // A positive 2147483648 is rejected here.
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

ShardedMap::ShardedMap(const char* overflow) : overflow_(overflow) {}

// Looks up under a read lock first so repeated texts don't contend. A miss retakes the shard under
// a write lock and looks again, because another thread may have added the text in between.
uint16_t ShardedMap::intern(std::string_view text) {
  // The mask picks a shard only when kInternShards is a power of two.
  auto& shard = shards_[xxh64_hash(text) & (kInternShards - 1)];
  {
    auto guard = unpoisoned(shard.read());
    auto it = guard->find(text);
    if (it != guard->end()) return it->second;
  }
  auto guard = unpoisoned(shard.write());
  auto it = guard->find(text);
  if (it != guard->end()) return it->second;
  // Ids come from one counter shared by all shards, so they run 0, 1, 2, ... across the whole map.
  const uint32_t n = next_.fetch_add(1);
  // The 65537th distinct text panics with the message given at construction.
  if (n > UINT16_MAX) storage::panic(overflow_);
  guard->emplace(std::string(text), static_cast<uint16_t>(n));
  return static_cast<uint16_t>(n);
}

// The index into the returned list is the id; process_synonyms calls this only after every thread
// is joined.
std::vector<std::string> ShardedMap::take_names() {
  // At most 65536 names; the counter passes that only through the intern that panicked.
  std::vector<std::string> names(std::min<uint32_t>(next_.load(), uint32_t{UINT16_MAX} + 1));
  for (auto& shard : shards_) {
    auto guard = unpoisoned(shard.read());
    for (const auto& [text, id] : *guard) names[id] = text;
  }
  return names;
}

CurieIdTable::Shard::~Shard() { module_free(slots_); }

// Linear probing from home(lo, hi); a slot whose two halves are both zero is free and ends the
// search, and the load cap in insert keeps such a slot, so the loop ends.
CurieIdTable::Shard::Slot* CurieIdTable::Shard::find(uint64_t lo, uint64_t hi) const {
  if (slots_ == nullptr) return nullptr;
  for (size_t i = home(lo, hi);; i = (i + 1) & mask_) {
    Slot* s = &slots_[i];
    if (s->lo == lo && s->hi == hi) return s;
    if (s->lo == 0 && s->hi == 0) return nullptr;
  }
}

void CurieIdTable::Shard::grow() {
  // 64 slots at first, then doubling, so the capacity stays a power of two and mask_ works as a
  // modulo.
  const size_t cap = slots_ == nullptr ? 64 : (mask_ + 1) * 2;
  auto* fresh = static_cast<Slot*>(module_malloc(cap * sizeof(Slot)));
  if (fresh == nullptr) throw std::bad_alloc();
  // Zeroed memory makes every slot free.
  std::memset(fresh, 0, cap * sizeof(Slot));
  Slot* old = slots_;
  const size_t old_cap = old == nullptr ? 0 : mask_ + 1;
  slots_ = fresh;
  mask_ = cap - 1;
  // Nothing is ever deleted, so rehashing just reinserts every occupied slot into the new table.
  for (size_t j = 0; j < old_cap; ++j) {
    const Slot& s = old[j];
    if (s.lo == 0 && s.hi == 0) continue;
    size_t i = home(s.lo, s.hi);
    while (slots_[i].lo != 0 || slots_[i].hi != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  module_free(old);
}

// Example: with 64 slots, the 57th entry finds 57 * 8 = 456 > 64 * 7 = 448 and doubles the table
// first, so at most 56 of 64 slots are used. insert does not check for an existing key; callers
// find first.
CurieIdTable::Shard::Slot* CurieIdTable::Shard::insert(uint64_t lo, uint64_t hi) {
  // At most 7/8 full, so probes stay short and always end at a free slot.
  if (slots_ == nullptr || (count_ + 1) * 8 > (mask_ + 1) * 7) grow();
  size_t i = home(lo, hi);
  while (slots_[i].lo != 0 || slots_[i].hi != 0) i = (i + 1) & mask_;
  ++count_;
  slots_[i].lo = lo;
  slots_[i].hi = hi;
  return &slots_[i];
}

// A CURIE is identified by its 128-bit XXH3 hash. Its id stays the one given at first sight, while
// the stored position moves to the earliest one seen.
Result<CurieIdTable::Seen, PendingError> CurieIdTable::intern(std::string_view curie,
                                                              InputPosition position) {
  const XXH128_hash_t x = XXH3_128bits(curie.data(), curie.size());
  // An all-zero hash would look like a free slot, so its low half becomes 1.
  const uint64_t lo = (x.low64 == 0 && x.high64 == 0) ? 1 : x.low64;
  const uint64_t hi = x.high64;
  // True when the new position comes before the one stored in the slot.
  auto earlier = [&](const Shard::Slot* s) {
    return position < InputPosition{s->file, s->line};
  };
  auto& shard = shards_[lo & (kInternShards - 1)];
  {
    auto guard = unpoisoned(shard.read());
    const Shard::Slot* s = guard->find(lo, hi);
    // Fast path under the read lock: a known CURIE seen at this or a later position needs no row.
    if (s != nullptr && !earlier(s)) return Seen{s->id, false};
  }
  auto guard = unpoisoned(shard.write());
  // Looked up again under the write lock, because between the two locks another thread may have
  // inserted the CURIE or stored an earlier position.
  if (Shard::Slot* s = guard->find(lo, hi)) {
    if (!earlier(s)) return Seen{s->id, false};
    // An earlier position replaces the stored one and queues a row again.
    s->file = position.file;
    s->line = position.line;
    return Seen{s->id, true};
  }
  // The counter starts at first_curie_id; once it passes UINT32_MAX, intern returns an error
  // instead of panicking.
  const uint64_t n = next_.fetch_add(1);
  if (n > UINT32_MAX) return Err{PendingError::runtime_static(kTooManyCuries)};
  Shard::Slot* s = guard->insert(lo, hi);
  s->id = static_cast<uint32_t>(n);
  s->file = position.file;
  s->line = position.line;
  return Seen{static_cast<uint32_t>(n), true};
}

// ---- the phase ----

IngestThreads ingest_threads(size_t workers, size_t producers, size_t synonym_files) {
  // At least one consumer. Producers are at least one but never more than the files, and none when
  // there are no files. Example: workers 0, producers 4 and 2 files give 1 consumer and 2
  // producers.
  return IngestThreads{.consumers = std::max<size_t>(1, workers),
                       .producers = std::min(std::max<size_t>(producers, 1), synonym_files)};
}

Result<IngestResult, PendingError> process_synonyms(const IngestInput& input) {
  TRY_ASSIGN(SourceTable sources, register_sources(input.synonyms));
  // The channel below holds at most one queued batch per consumer, so producers can run only a
  // little ahead.
  const auto [consumers, producers] =
      ingest_threads(input.workers, input.producers, input.synonyms.size());
  // The calling thread holds one sending end until every thread is started.
  BatchChannel channel(consumers, producers + 1, consumers);
  IngestState state(&input, &channel);
  ProducerState pstate{.input = &input, .sources = &sources, .channel = &channel};

  const size_t total = consumers + producers;
  // One slot per thread, written only by that thread and read only after all joins; consumers take
  // the first indices.
  std::vector<std::optional<Result<void, PendingError>>> results(total);
  std::vector<SystemThread> threads(total);
  std::optional<storage::IoError> refused;
  // Starting stops at the first thread the system refuses.
  for (size_t i = 0; i < total && !refused; ++i) {
    if (i < consumers) {
      refused = threads[i].start([&, i] {
        results[i] = guarded([&] { return worker_loop(&state); });
        // Dropped when the consumer's body returns, so blocked producers are released once all
        // consumers are gone.
        channel.drop_receivers(1);
      });
    } else {
      refused = threads[i].start([&, i] {
        results[i] = guarded([&] { return producer_loop(&pstate); });
        channel.drop_senders(1);
      });
    }
  }
  // All ends are dropped at once: producers find send failing and consumers find recv ending, so
  // every started thread can be joined.
  if (refused) {
    // Nothing more is sent or received: every started thread ends.
    channel.drop_receivers(total);
    channel.drop_senders(total + 1);
  } else {
    // The calling thread's own sending end. Holding it during startup keeps the sender count above
    // zero even if every started producer finishes before the last thread starts; once it goes,
    // consumers can see the end of input.
    channel.drop_senders(1);
  }
  // Every thread is joined before any result is read or returned, since all of them use this stack
  // frame's state by reference.
  for (SystemThread& t : threads) t.join();
  if (refused) panic_thread_refused(*refused);
  // The first failure in thread order wins, with consumers before producers.
  for (auto& r : results) {
    if (r && !r->ok()) return Err{std::move(*r).error()};
  }

  IngestResult out;
  out.prefixes = state.prefixes.take_names();
  out.categories = state.categories.take_names();
  out.sources = std::move(sources.names);
  // The run lists are moved out under their write locks, with no thread left to contend.
  out.curie_runs = std::move(*unpoisoned(state.curie_runs.write()));
  out.term_runs = std::move(*unpoisoned(state.term_runs.write()));
  return out;
}

}  // namespace rs::fullmap
