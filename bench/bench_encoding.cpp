// UTF-16 to GBK conversion over about 10 MB of configuration-like text, item
// by item as the content handler converts it, and whole; iconv per item
// beside it for comparison. Rates are UTF-16 input bytes per second.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/encoding.h"
#include "platform/crt/codepage.h"
#include "platform/crt/locale.h"

namespace {

// About 10 MB of UTF-16 input.
constexpr std::size_t kTargetUnits = 5 * 1024 * 1024;

// The items of a configuration document: element names, attribute names,
// attribute values and text chunks, ASCII with Chinese mixed in.
struct Corpus {
  std::u16string units;             // every item, one after another
  std::vector<std::size_t> starts;  // item i is [starts[i], starts[i + 1])
};

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % bound;
    };
    auto ascii = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) c.units += static_cast<char16_t>(u'a' + next(26));
    };
    auto chinese = [&](std::size_t n) {
      // The common CJK block, all of which GBK holds.
      for (std::size_t i = 0; i < n; ++i) c.units += static_cast<char16_t>(0x4E00 + next(0x51A5));
    };
    while (c.units.size() < kTargetUnits) {
      c.starts.push_back(c.units.size());  // element name
      ascii(4 + next(12));
      c.starts.push_back(c.units.size());  // attribute name
      ascii(3 + next(8));
      c.starts.push_back(c.units.size());  // attribute value
      if (next(3) == 0) {
        chinese(2 + next(6));
      } else {
        ascii(2 + next(20));
      }
      c.starts.push_back(c.units.size());  // text chunk: ASCII with Chinese runs
      for (std::size_t runs = 1 + next(4); runs > 0; --runs) {
        ascii(5 + next(30));
        chinese(1 + next(10));
      }
    }
    c.starts.push_back(c.units.size());
    return c;
  }();
  return corpus;
}

void SetRates(benchmark::State& state, std::size_t narrowBytes) {
  const Corpus& corpus = GetCorpus();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.units.size() * sizeof(char16_t)));
  state.counters["items"] = static_cast<double>(corpus.starts.size() - 1);
  state.counters["narrow_bytes"] = static_cast<double>(narrowBytes);
}

// Each item of the corpus converted on its own by `convert(units, count,
// buffer)` into one reused buffer.
template <class Convert>
void ConvertEachItem(benchmark::State& state, Convert convert) {
  const Corpus& corpus = GetCorpus();
  nodus::crt::NarrowBuffer buffer;
  std::size_t narrowBytes = 0;
  for (auto _ : state) {
    narrowBytes = 0;
    for (std::size_t i = 0; i + 1 < corpus.starts.size(); ++i) {
      std::size_t start = corpus.starts[i];
      convert(corpus.units.data() + start, corpus.starts[i + 1] - start, &buffer);
      narrowBytes += buffer.length;
    }
    benchmark::DoNotOptimize(buffer.bytes);
  }
  SetRates(state, narrowBytes);
  nodus::crt::FreeNarrowBuffer(&buffer);
}

void BM_WideToNarrowGbkPerItem(benchmark::State& state) {
  nodus::crt::SelectChineseLocale();
  ConvertEachItem(state,
                  [](const char16_t* units, std::size_t count, nodus::crt::NarrowBuffer* buffer) {
                    nodus::WideToNarrow(units, count, buffer);
                  });
}
BENCHMARK(BM_WideToNarrowGbkPerItem)->Unit(benchmark::kMillisecond);

void BM_WideToNarrowGbkWhole(benchmark::State& state) {
  nodus::crt::SelectChineseLocale();
  const Corpus& corpus = GetCorpus();
  nodus::crt::NarrowBuffer buffer;
  for (auto _ : state) {
    nodus::WideToNarrow(corpus.units.data(), corpus.units.size(), &buffer);
    benchmark::DoNotOptimize(buffer.bytes);
  }
  SetRates(state, buffer.length);
  nodus::crt::FreeNarrowBuffer(&buffer);
}
BENCHMARK(BM_WideToNarrowGbkWhole)->Unit(benchmark::kMillisecond);

// The peer: iconv once per item, descriptor opened once, output buffer
// reused.
void BM_IconvGbkPerItem(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  iconv_t cd = iconv_open("GBK", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("no GBK converter");
    return;
  }
  std::string out(1 << 20, '\0');
  std::size_t narrowBytes = 0;
  for (auto _ : state) {
    narrowBytes = 0;
    for (std::size_t i = 0; i + 1 < corpus.starts.size(); ++i) {
      std::size_t start = corpus.starts[i];
      char* in = const_cast<char*>(reinterpret_cast<const char*>(corpus.units.data() + start));
      std::size_t inLeft = (corpus.starts[i + 1] - start) * sizeof(char16_t);
      char* outp = out.data();
      std::size_t outLeft = out.size();
      iconv(cd, &in, &inLeft, &outp, &outLeft);
      narrowBytes += out.size() - outLeft;
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, narrowBytes);
  iconv_close(cd);
}
BENCHMARK(BM_IconvGbkPerItem)->Unit(benchmark::kMillisecond);

// The general path, for a code page other than GBK (here UTF-8).
void BM_WideToCodesetUtf8PerItem(benchmark::State& state) {
  ConvertEachItem(state,
                  [](const char16_t* units, std::size_t count, nodus::crt::NarrowBuffer* buffer) {
                    nodus::crt::WideToCodeset(units, count, "UTF-8", buffer);
                  });
}
BENCHMARK(BM_WideToCodesetUtf8PerItem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
