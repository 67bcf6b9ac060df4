// The yardstick for the frontier queries: the same edges in a plain
// compressed sparse row array (outgoing lists only, vertex ids as indexes)
// and the loops a hand-written program runs over it, single-threaded and on
// a given number of threads. python_side_by_side.py compiles it, loads the
// peer's edge CSV into it, and asks it one query a line on stdin:
//
//     <query> <threads>      query: two_hop, three_hop, distinct_two_hop_ends,
//                                   distinct_pairs
//
// and it answers {"ms": ..., "answer": ...} a line. The threads are made
// once, at the start, and wait on a barrier between queries, so that a
// query pays no thread start.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Csr {
  std::vector<std::uint64_t> offsets;  // n + 1
  std::vector<std::uint32_t> targets;
  std::uint32_t n = 0;
  std::uint32_t degree(std::uint32_t v) const { return static_cast<std::uint32_t>(offsets[v + 1] - offsets[v]); }
};

Csr read_edges(const char* path, std::uint32_t vertices) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  std::vector<std::uint32_t> src, dst;
  char line[256];
  if (std::fgets(line, sizeof line, f) == nullptr) std::exit(1);  // the header
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char* p = line;
    const auto s = static_cast<std::uint32_t>(std::strtoul(p, &p, 10));
    const auto d = static_cast<std::uint32_t>(std::strtoul(p + 1, &p, 10));
    src.push_back(s);
    dst.push_back(d);
  }
  std::fclose(f);
  Csr g;
  g.n = vertices;
  g.offsets.assign(vertices + 1, 0);
  for (const std::uint32_t s : src) ++g.offsets[s + 1];
  for (std::uint32_t v = 0; v < vertices; ++v) g.offsets[v + 1] += g.offsets[v];
  g.targets.resize(src.size());
  std::vector<std::uint64_t> at(g.offsets.begin(), g.offsets.end() - 1);
  for (std::size_t i = 0; i < src.size(); ++i) g.targets[at[src[i]]++] = dst[i];
  return g;
}

// Threads kept for the program's life: run(k, f) has k of them (the
// calling thread being 0) each call f(t, k) once.
class Pool {
 public:
  explicit Pool(unsigned threads) : sync_(threads) {
    for (unsigned t = 1; t < threads; ++t) {
      workers_.emplace_back([this, t] {
        for (;;) {
          sync_.arrive_and_wait();
          if (quit_) return;
          if (t < active_) job_(t, active_);
          sync_.arrive_and_wait();
        }
      });
    }
  }
  ~Pool() {
    quit_ = true;
    sync_.arrive_and_wait();
    for (std::thread& w : workers_) w.join();
  }
  void run(unsigned k, const std::function<void(unsigned, unsigned)>& f) {
    if (k <= 1) {
      f(0, 1);
      return;
    }
    job_ = f;
    active_ = k;
    sync_.arrive_and_wait();
    f(0, k);
    sync_.arrive_and_wait();
  }

 private:
  std::barrier<> sync_;
  std::vector<std::thread> workers_;
  std::function<void(unsigned, unsigned)> job_;
  unsigned active_ = 1;
  bool quit_ = false;
};

// Vertices taken in chunks from one counter: the skewed graph has most of
// its edges at the front.
template <typename F>
void chunks(std::atomic<std::uint32_t>& next, std::uint32_t n, F&& f) {
  constexpr std::uint32_t kChunk = 1024;
  for (;;) {
    const std::uint32_t b = next.fetch_add(kChunk, std::memory_order_relaxed);
    if (b >= n) return;
    f(b, std::min(n, b + kChunk));
  }
}

// Σ over the edges (a, b) of b's degree.
std::uint64_t two_hop(const Csr& g, Pool& pool, unsigned k) {
  std::vector<std::uint64_t> sums(k * 8, 0);
  std::atomic<std::uint32_t> next{0};
  pool.run(k, [&](unsigned t, unsigned) {
    std::uint64_t sum = 0;
    chunks(next, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint64_t i = g.offsets[b]; i < g.offsets[e]; ++i) sum += g.degree(g.targets[i]);
    });
    sums[t * 8] = sum;
  });
  std::uint64_t n = 0;
  for (unsigned t = 0; t < k; ++t) n += sums[t * 8];
  return n;
}

// The walkers per vertex after one hop from every vertex, then Σ walkers ×
// the two hops from there; each thread scatters into a table of its own,
// and the tables are summed by vertex blocks.
std::uint64_t three_hop(const Csr& g, Pool& pool, unsigned k) {
  std::vector<std::vector<std::uint32_t>> tables(k);
  std::vector<std::uint64_t> sums(k * 8, 0);
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint32_t> fold{0};
  std::barrier<> between(k);
  pool.run(k, [&](unsigned t, unsigned) {
    std::vector<std::uint32_t>& mine = tables[t];
    mine.assign(g.n, 0);
    chunks(next, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint64_t i = g.offsets[b]; i < g.offsets[e]; ++i) ++mine[g.targets[i]];
    });
    between.arrive_and_wait();
    std::uint64_t sum = 0;
    chunks(fold, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint32_t v = b; v < e; ++v) {
        std::uint64_t walkers = 0;
        for (unsigned u = 0; u < k; ++u) walkers += tables[u][v];
        if (walkers == 0) continue;
        std::uint64_t two = 0;
        for (std::uint64_t i = g.offsets[v]; i < g.offsets[v + 1]; ++i) two += g.degree(g.targets[i]);
        sum += walkers * two;
      }
    });
    sums[t * 8] = sum;
  });
  std::uint64_t n = 0;
  for (unsigned t = 0; t < k; ++t) n += sums[t * 8];
  return n;
}

// The vertices one hop reaches (a bit each), then those one hop from them.
std::uint64_t distinct_two_hop_ends(const Csr& g, Pool& pool, unsigned k) {
  const std::size_t words = (g.n + 63) / 64;
  std::vector<std::uint64_t> first(words, 0), second(words, 0);
  const auto mark = [](std::vector<std::uint64_t>& bits, std::uint32_t v) {
    std::atomic_ref<std::uint64_t> w(bits[v >> 6]);
    const std::uint64_t bit = std::uint64_t{1} << (v & 63);
    if ((w.load(std::memory_order_relaxed) & bit) == 0) w.fetch_or(bit, std::memory_order_relaxed);
  };
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint32_t> from_first{0};
  std::barrier<> between(k);
  std::vector<std::uint64_t> counts(k * 8, 0);
  pool.run(k, [&](unsigned t, unsigned) {
    chunks(next, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint64_t i = g.offsets[b]; i < g.offsets[e]; ++i) mark(first, g.targets[i]);
    });
    between.arrive_and_wait();
    chunks(from_first, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint32_t v = b; v < e; ++v) {
        if ((first[v >> 6] >> (v & 63) & 1) == 0) continue;
        for (std::uint64_t i = g.offsets[v]; i < g.offsets[v + 1]; ++i) mark(second, g.targets[i]);
      }
    });
    between.arrive_and_wait();
    std::uint64_t n = 0;
    for (std::size_t w = t; w < words; w += k) n += static_cast<std::uint64_t>(__builtin_popcountll(second[w]));
    counts[t * 8] = n;
  });
  std::uint64_t n = 0;
  for (unsigned t = 0; t < k; ++t) n += counts[t * 8];
  return n;
}

// For each start, the vertices one hop reaches, then the distinct ones
// a hop from those: a table of stamps per thread marks what this start
// reached.
std::uint64_t distinct_pairs(const Csr& g, Pool& pool, unsigned k) {
  std::vector<std::uint64_t> counts(k * 8, 0);
  std::atomic<std::uint32_t> next{0};
  pool.run(k, [&](unsigned t, unsigned) {
    std::vector<std::uint32_t> first(g.n, 0), second(g.n, 0);
    std::uint64_t n = 0;
    chunks(next, g.n, [&](std::uint32_t b, std::uint32_t e) {
      for (std::uint32_t a = b; a < e; ++a) {
        const std::uint32_t stamp = a + 1;
        for (std::uint64_t i = g.offsets[a]; i < g.offsets[a + 1]; ++i) {
          const std::uint32_t mid = g.targets[i];
          if (first[mid] == stamp) continue;
          first[mid] = stamp;
          for (std::uint64_t j = g.offsets[mid]; j < g.offsets[mid + 1]; ++j) {
            const std::uint32_t c = g.targets[j];
            if (second[c] != stamp) {
              second[c] = stamp;
              ++n;
            }
          }
        }
      }
    });
    counts[t * 8] = n;
  });
  std::uint64_t n = 0;
  for (unsigned t = 0; t < k; ++t) n += counts[t * 8];
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: raw_csr EDGES.csv VERTICES MAX_THREADS\n");
    return 2;
  }
  const Csr g = read_edges(argv[1], static_cast<std::uint32_t>(std::stoul(argv[2])));
  const unsigned max_threads = static_cast<unsigned>(std::stoul(argv[3]));
  Pool pool(max_threads);
  std::cout << "{\"edges\": " << g.targets.size() << "}" << std::endl;
  std::string query;
  unsigned threads = 1;
  while (std::cin >> query >> threads) {
    threads = std::clamp(threads, 1U, max_threads);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t answer = 0;
    if (query == "two_hop") {
      answer = two_hop(g, pool, threads);
    } else if (query == "three_hop") {
      answer = three_hop(g, pool, threads);
    } else if (query == "distinct_two_hop_ends") {
      answer = distinct_two_hop_ends(g, pool, threads);
    } else if (query == "distinct_pairs") {
      answer = distinct_pairs(g, pool, threads);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "{\"ms\": " << ms << ", \"answer\": " << answer << "}" << std::endl;
  }
}
