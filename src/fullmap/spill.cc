/*
 * Spills an in-memory term map or a queue of CURIE rows to sorted run files on disk, and reads
 * those files back frame by frame. For terms, each entry becomes a SpillKey whose order number
 * puts the shard bits of its XXH64 hash on top, so one sort groups keys by shard and then by hash,
 * and each shard's contiguous block goes to its own file. A term frame is a u32 term length, the
 * term bytes, a u32 posting count and the raw postings. The readers tell a clean end (no byte left
 * at a frame boundary) from a truncated frame, and check every length against the bytes the file
 * has left. Both spill entry points empty their input whether or not the write succeeded.
 */
#include "src/fullmap/spill.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "src/fullmap/thread.h"
#include "src/utf8.h"
#include "src/xxh64.h"
#include "storage/src/panic.h"

namespace rs::fullmap {
namespace {

using storage::Err;
using storage::IoError;

// Zero-pads to at least eight digits: sequence 42 gives "00000042".
std::string padded(uint64_t sequence) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(sequence));
  return buf;
}

// An empty dir gives the bare name, and a trailing slash is not doubled: "tmp/" and "a" give
// "tmp/a".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One term of a spill: its place in the order of the runs (shard, then
// XXH64, as one number: the shard bits on top of the rest of the hash), and
// where its term and postings are. Equal places (equal hashes) are ordered
// by the terms' bytes.
struct SpillKey {
  uint64_t order;
  const char* term;
  size_t term_size;
  TermMap::Postings* postings;

  std::string_view term_view() const { return {term, term_size}; }
  bool operator<(const SpillKey& o) const {
    return order != o.order ? order < o.order : term_view() < o.term_view();
  }
};

// Moves the low shard_bits of the hash (the shard, hash & mask) to the top and shifts the rest
// down. With shard_bits 2 and a hash ending in binary 11, the order starts with 11, so shard 3
// sorts last. The zero case is separate because a shift by 64 is undefined.
uint64_t run_order(uint64_t hash, uint64_t mask, int shard_bits) {
  return shard_bits == 0 ? hash : (hash & mask) << (64 - shard_bits) | hash >> shard_bits;
}

// How many keys a spill gathers, and how many buckets its sort orders,
// between two looks at whether the build was stopped: a consumer's spill of a
// million terms takes the better part of a tenth of a second before its
// first write.
constexpr size_t kStopPointKeys = 1 << 16;
constexpr size_t kStopPointBuckets = 1 << 12;

// Sorts the keys: counted into buckets by the top 16 bits of their place,
// then each (short) bucket by insertion.
void sort_spill_keys(std::vector<SpillKey>* keys) {
  constexpr int kBits = 16;
  // Below 4096 keys a plain std::sort is used instead of the 65537-entry bucket table.
  if (keys->size() < 4096) {
    std::sort(keys->begin(), keys->end());
    return;
  }
  // start[b + 1] first counts bucket b; the prefix sum then makes start[b] the first index of
  // bucket b. Counts 3, 0, 2 give starts 0, 3, 3, 5.
  std::vector<uint32_t> start((size_t{1} << kBits) + 1, 0);
  for (const SpillKey& k : *keys) ++start[(k.order >> (64 - kBits)) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<SpillKey> sorted(keys->size());
  // A copy of the bucket starts, each advanced as a key is placed, so the scatter keeps the keys'
  // input order within a bucket.
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (const SpillKey& k : *keys) sorted[next[k.order >> (64 - kBits)]++] = k;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    // One stop check per 4096 buckets, which is 16 checks over the 65536 buckets.
    if (b % kStopPointBuckets == 0) stop_point();
    auto first = sorted.begin() + start[b];
    auto last = sorted.begin() + start[b + 1];
    if (last - first > 32) {
      std::sort(first, last);
      continue;
    }
    // Starts at the bucket's second key; for an empty bucket first equals last and the loop does
    // not run.
    for (auto i = first + (first != last); i < last; ++i) {
      SpillKey k = *i;
      auto j = i;
      for (; j > first && k < *(j - 1); --j) *j = *(j - 1);
      *j = k;
    }
  }
  keys->swap(sorted);
}

IoResult<void> write_frame(const SpillKey& key, SpillWriter& out) {
  // The posting count written below is taken after this call has rearranged the postings.
  sort_unique_postings(key.postings);
  // Lengths above UINT32_MAX fail here, before any byte of this frame is written.
  TRY_ASSIGN(uint32_t t, frame_field(key.term_size, "term"));
  TRY_ASSIGN(uint32_t p, frame_field(key.postings->size(), "posting count"));
  TRY(out.write_u32(t));
  TRY(out.write(key.term, key.term_size));
  TRY(out.write_u32(p));
  return out.write(key.postings->data(), key.postings->size() * kPostingBytes);
}

// Writes the terms of the map as runs; the caller empties the map.
IoResult<std::vector<RunFile>> write_term_runs(TermMap* map, const std::string& dir,
                                               uint64_t sequence, uint32_t shard_count) {
  // shard_count is a power of two (spill_run asserts it), so 16 gives mask 15 and shard_bits 4.
  const uint64_t mask = shard_count - 1;
  const int shard_bits = std::countr_zero(shard_count);
  std::vector<SpillKey> keys;
  keys.reserve(map->size());
  map->for_each_mut([&](std::string_view term, TermMap::Postings& p) {
    if (keys.size() % kStopPointKeys == 0) stop_point();
    // The key points into the map's own term and posting storage, which stays valid until
    // spill_run clears the map after writing.
    keys.push_back({run_order(xxh64_hash(term), mask, shard_bits), term.data(), term.size(), &p});
  });
  sort_spill_keys(&keys);
  // Reads back the top shard_bits of the order, which run_order took from hash & mask.
  const auto shard_of = [shard_bits](const SpillKey& k) {
    return shard_bits == 0 ? 0u : static_cast<uint32_t>(k.order >> (64 - shard_bits));
  };
  // The frames' terms and postings are spread over the heap: fetched a few
  // frames ahead of their writing.
  constexpr size_t kAhead = 8;
  std::vector<RunFile> written;
  // Sorted keys of one shard are contiguous, so each shard with at least one term gets exactly one
  // file; shards without terms get none, and an empty map writes nothing.
  for (size_t begin = 0; begin < keys.size();) {
    const uint32_t shard = shard_of(keys[begin]);
    std::string path = join(dir, term_run_name(shard, sequence));
    TRY_ASSIGN(SpillWriter out, SpillWriter::create(path));
    size_t end = begin;
    for (; end < keys.size() && shard_of(keys[end]) == shard; ++end) {
      // Prefetch in two stages: the postings object 16 keys ahead, then its data and the term 8
      // keys ahead.
      if (end + 2 * kAhead < keys.size()) __builtin_prefetch(keys[end + 2 * kAhead].postings);
      if (end + kAhead < keys.size()) {
        __builtin_prefetch(keys[end + kAhead].term);
        __builtin_prefetch(keys[end + kAhead].postings->data());
      }
      TRY(write_frame(keys[end], out));
    }
    TRY(out.finish());
    written.push_back({shard, std::move(path)});
    begin = end;
  }
  return written;
}

// Reads the rest of a frame's first field after its first byte.
IoResult<uint32_t> read_u32_after(SpillReader& file, unsigned char first) {
  // Little-endian, with the first byte lowest: bytes 05 00 00 00 give 5.
  unsigned char rest[3];
  TRY(file.read_exact(rest, 3));
  return uint32_t{first} | uint32_t{rest[0]} << 8 | uint32_t{rest[1]} << 16 |
         uint32_t{rest[2]} << 24;
}

IoResult<uint32_t> read_u32(SpillReader& file) {
  uint32_t v;
  TRY(file.read_exact(&v, 4));
  return v;
}

// A length read from the file, checked against the bytes the file has left.
IoResult<void> check_left(const SpillReader& file, uint64_t bytes) {
  // Rejects a corrupt length before a resize could allocate more than the file could ever fill.
  if (bytes > file.remaining()) return Err(IoError::other(kUnexpectedEof));
  return {};
}

IoResult<std::string> write_curie_run(std::vector<QueuedCurie>& queue, const std::string& dir,
                                      uint64_t sequence) {
  // Rows sorted by CURIE id, then by position.
  std::sort(queue.begin(), queue.end(), [](const QueuedCurie& a, const QueuedCurie& b) {
    if (a.curie_id != b.curie_id) return a.curie_id < b.curie_id;
    return a.position < b.position;
  });
  std::string path = join(dir, curie_run_name(sequence));
  TRY_ASSIGN(SpillWriter out, SpillWriter::create(path));
  std::string encoded;
  for (const QueuedCurie& q : queue) {
    encoded.clear();
    encode_curie_row(q.row, &encoded);
    TRY_ASSIGN(uint32_t n, frame_field(encoded.size(), "CURIE row length"));
    // Frame layout: id u32, file u32, line u64, row length u32, then the encoded row.
    TRY(out.write_u32(q.curie_id));
    TRY(out.write_u32(q.position.file));
    TRY(out.write_u64(q.position.line));
    TRY(out.write_u32(n));
    TRY(out.write(encoded.data(), encoded.size()));
  }
  TRY(out.finish());
  return path;
}

}  // namespace

// Shard 3 with sequence 7 gives "run_s3_00000007.bin".
std::string term_run_name(uint32_t shard, uint64_t sequence) {
  return "run_s" + std::to_string(shard) + "_" + padded(sequence) + ".bin";
}

std::string curie_run_name(uint64_t sequence) {
  return "curie_run_" + padded(sequence) + ".bin";
}

IoResult<uint32_t> frame_field(uint64_t n, const char* what) {
  if (n > UINT32_MAX) {
    return Err(IoError::other(std::string(what) + " of " + std::to_string(n) +
                              " does not fit a run frame (at most 4294967295)"));
  }
  return static_cast<uint32_t>(n);
}

IoResult<std::vector<RunFile>> spill_run(TermMap* map, const std::string& dir,
                                         uint64_t sequence, uint32_t shard_count) {
  // The power-of-two shard count is what lets write_term_runs derive the shard from a mask and a
  // bit count.
  STORAGE_ASSERT(shard_count > 0 && (shard_count & (shard_count - 1)) == 0);
  map->flush();
  IoResult<std::vector<RunFile>> result = write_term_runs(map, dir, sequence, shard_count);
  // The map is cleared even when writing failed, and the result is returned afterwards.
  map->clear();
  return result;
}

IoResult<std::string> spill_curie_run(std::vector<QueuedCurie>* rows, const std::string& dir,
                                      uint64_t sequence) {
  IoResult<std::string> result = write_curie_run(*rows, dir, sequence);
  // The queue was sorted in place by the write; it is emptied either way.
  rows->clear();
  return result;
}

IoResult<RunReader> RunReader::open(const std::string& path, size_t buffer_bytes) {
  TRY_ASSIGN(SpillReader file, SpillReader::open(path, buffer_bytes));
  return RunReader(std::move(file));
}

IoResult<std::optional<TermFrame>> RunReader::read_frame() {
  unsigned char first;
  // A single read_some byte tells a clean end (zero bytes) from a frame cut short, which the
  // read_exact calls report as errors.
  TRY_ASSIGN(size_t got, file_.read_some(&first, 1));
  if (got == 0) return std::optional<TermFrame>();
  TRY_ASSIGN(uint32_t t, read_u32_after(file_, first));
  TRY(check_left(file_, t));
  // term_ and postings_ are resized and refilled on every call.
  term_.resize(t);
  TRY(file_.read_exact(term_.data(), t));
  if (!utf8::is_valid(term_)) {
    return Err(IoError::other("term in run file is not valid UTF-8"));
  }
  TRY_ASSIGN(uint32_t p, read_u32(file_));
  // Multiplied in 64 bits, so a large u32 count cannot overflow the check.
  TRY(check_left(file_, uint64_t{p} * kPostingBytes));
  postings_.resize(p);
  TRY(file_.read_exact(postings_.data(), size_t{p} * kPostingBytes));
  return std::optional<TermFrame>(TermFrame{term_, postings_});
}

// Counts frames by reading only the two length fields and skipping the bytes they cover.
IoResult<uint64_t> count_run_frames(const std::string& path) {
  TRY_ASSIGN(SpillReader file, SpillReader::open(path));
  uint64_t frames = 0;
  while (true) {
    unsigned char first;
    TRY_ASSIGN(size_t got, file.read_some(&first, 1));
    if (got == 0) return frames;
    TRY_ASSIGN(uint32_t t, read_u32_after(file, first));
    TRY_ASSIGN(uint64_t skipped, file.skip(t));
    if (skipped < t) return Err(IoError::other(kUnexpectedEof));
    TRY_ASSIGN(uint32_t p, read_u32(file));
    uint64_t posting_bytes = uint64_t{p} * kPostingBytes;
    TRY_ASSIGN(uint64_t skipped_postings, file.skip(posting_bytes));
    ++frames;
    if (skipped_postings < posting_bytes) return frames;
  }
}

IoResult<CurieRunReader> CurieRunReader::open(const std::string& path, size_t buffer_bytes) {
  TRY_ASSIGN(SpillReader file, SpillReader::open(path, buffer_bytes));
  return CurieRunReader(std::move(file));
}

IoResult<std::optional<CurieFrame>> CurieRunReader::next_row() {
  unsigned char first;
  TRY_ASSIGN(size_t got, file_.read_some(&first, 1));
  if (got == 0) return std::optional<CurieFrame>();
  CurieFrame frame;
  TRY_ASSIGN(frame.curie_id, read_u32_after(file_, first));
  TRY_ASSIGN(frame.position.file, read_u32(file_));
  TRY(file_.read_exact(&frame.position.line, 8));
  TRY_ASSIGN(uint32_t n, read_u32(file_));
  TRY(check_left(file_, n));
  row_.resize(n);
  TRY(file_.read_exact(row_.data(), n));
  // row_ is reused across calls and refilled on each one.
  frame.row = row_;
  return std::optional<CurieFrame>(frame);
}

}  // namespace rs::fullmap
