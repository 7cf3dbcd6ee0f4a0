// Router lookups on a tree of the coordination server's routes: time per
// lookup and heap allocations per lookup (counted by replacing the global
// allocation functions in this program).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tav/entry/http/router/router.h"
#include "tav/entry/http/router/tree.h"

namespace {
// Measures route lookup at three levels: full dispatch through a shared router, a bare tree walk,
// and the case-insensitive path search. The allocation functions replaced here count for the whole
// program, so a benchmark prepares its routes first, reads the counter just before its loop and
// hands that value to reportAllocations afterwards. Stub request and response objects take the
// place of a real connection. A dispatch or search that finds no route marks its run as an error.
std::atomic<long> allocations{0};

// An align of 0 means no special demand and goes to malloc, as does anything up to the alignment
// malloc guarantees. Memory from either branch can be released with free, so the delete forms
// below share one body.
void* countedAlloc(std::size_t n, std::size_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at 64 become (100 + 63) / 64 * 64 = 128.
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n, 0); }
void* operator new[](std::size_t n) { return countedAlloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return countedAlloc(n, static_cast<std::size_t>(a));
}
// The nothrow form must not let bad_alloc out, so the exception from countedAlloc becomes null;
// the attempt has been counted by then.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace rt = tav::entry::http::router;

namespace http = tav::entry::http;

// A request with only what the router reads; the rest answers nothing.
class benchRequest final : public http::Request {
 public:
  // The accessors return views into these two strings, so they allocate nothing during a lookup,
  // and the request must outlive the views.
  benchRequest(std::string method, std::string path)
      : method_(std::move(method)), path_(std::move(path)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return {}; }
  std::optional<std::string_view> Header(std::string_view) const override {
    return std::nullopt;
  }
  std::string_view Target() const override { return path_; }
  std::string_view Body() const override { return {}; }
  std::optional<uint64_t> ContentLength() const override { return 0; }
  std::string_view RemoteAddr() const override { return {}; }
  std::string_view LocalAddr() const override { return {}; }

 private:
  std::string method_, path_;
};

class nullWriter final : public http::Response {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  std::optional<std::string> GetHeader(std::string_view) const override { return std::nullopt; }
  int Status() const override { return status; }
  // Zero means no status was written. The handlers registered here leave the response alone, so
  // another value came from the router.
  int status = 0;
};

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/"},
    {"GET", "/server-info"},
    {"GET", "/help"},
    {"GET", "/favicon.ico"},
    {"GET", "/robots.txt"},
    {"POST", "/namespace/:namespace/register"},
    {"POST", "/namespace/:namespace/unregister/:id"},
    {"GET", "/namespace/:namespace/unregister/:id"},
    {"GET", "/namespace/:namespace/nodes"},
    {"GET", "/namespace/:namespace/routes"},
    {"GET", "/namespaces"},
    {"GET", "/relay/endpoints"},
    {"POST", "/relay/endpoints"},
    {"GET", "/relay/list"},
    {"GET", "/cgi/namespace/list"},
    {"GET", "/cgi/namespace/nodes/:namespace"},
    {"GET", "/cgi/namespace/routes/:namespace"},
    {"GET", "/cgi/relay/list"},
    {"POST", "/-/run/state"},
    {"POST", "/-/healthy"},
    {"GET", "/-/run/state"},
    {"GET", "/-/healthy"},
    {"GET", "/use/:namespace"},
    {"GET", "/node/list"},
    {"GET", "/node/info/:id"},
    {"GET", "/node/active/:id"},
    {"GET", "/node/inactive/:id"},
    {"GET", "/node/delete/:id"},
    {"GET", "/route/list"},
    {"GET", "/debug/pprof/"},
    {"GET", "/debug/pprof/cmdline"},
    {"GET", "/debug/pprof/profile"},
    {"GET", "/debug/pprof/symbol"},
    {"GET", "/debug/pprof/trace"},
    {"GET", "/debug/pprof/heap"},
    {"GET", "/debug/pprof/goroutine"},
    {"GET", "/assets/css/site.css"},
    {"GET", "/assets/js/app.js"},
    {"GET", "/files/:dir/*filepath"},
    {"GET", "/static/*filepath"},
};

rt::Router& serverRouter() {
  // Built on the first call and kept until the program ends: the Dispatch cases share this router,
  // along with whatever its pool holds from earlier runs.
  static rt::Router r = [] {
    rt::Router router = rt::New();
    for (const auto& [method, path] : kRoutes) {
      router.Replace(method, path,
                     [](http::Response&, const http::Request&, const rt::Params& ps) {
                       benchmark::DoNotOptimize(ps.size());
                     });
    }
    return router;
  }();
  return r;
}

void reportAllocations(benchmark::State& state, long before) {
  // kAvgIterations divides by the iteration count when the result is reported, so the raw
  // difference is passed: 2000 allocations over 1000 iterations show as 2.
  state.counters["allocs/lookup"] = benchmark::Counter(
      static_cast<double>(allocations.load(std::memory_order_relaxed) - before),
      benchmark::Counter::kAvgIterations);
}

// Full dispatch: lookup, pooled parameter list, call of the handle.
void BM_Dispatch(benchmark::State& state, const char* path) {
  const rt::Router& r = serverRouter();
  benchRequest req("GET", path);
  nullWriter w;
  r.ServeHTTP(w, req);  // warm the parameter-list pool
  // After SkipWithError the range-for runs no iterations, so a miss is reported as an error and
  // not as a timing.
  if (w.status != 0) state.SkipWithError("route not matched");

  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    r.ServeHTTP(w, req);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, before);
}

// The tree walk alone, collecting parameters into one reused list.
void BM_TreeLookup(benchmark::State& state, const char* path) {
  rt::node root;
  for (const auto& [method, p] : kRoutes) {
    // addRoute takes no method, so this tree holds the routes of one method; adding the POST ones
    // would insert paths such as /-/healthy twice.
    if (method != "GET") continue;
    auto added = root.addRoute(p, [](http::Response&, const http::Request&, rt::Params&) {},
                               false);
    if (!added) state.SkipWithError(added.error().c_str());
  }
  rt::ParamsPool pool;
  // The routes carry at most two parameters, for example :dir and *filepath, so four entries are
  // enough.
  pool.setListCapacity(4);

  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // The lease begins and ends inside the iteration, so its cost is part of the lookup. This pool
    // is not warmed as in BM_Dispatch: what its first use allocates is counted and spread over the
    // iterations.
    rt::ParamsLease lease(&pool);
    const rt::LookupResult res = root.getValue(path, &lease);
    benchmark::DoNotOptimize(res.handle);
  }
  reportAllocations(state, before);
}

// The case-insensitive search behind redirects, over the server's routes and
// a few with letters outside ASCII.
void BM_CaseInsensitive(benchmark::State& state, const char* path) {
  rt::node root;
  auto add = [&](const std::string& p) {
    auto added = root.addRoute(p, [](http::Response&, const http::Request&, rt::Params&) {},
                               false);
    if (!added) state.SkipWithError(added.error().c_str());
  };
  for (const auto& [method, p] : kRoutes) {
    if (method == "GET") add(p);
  }
  add("/städte/köln");
  // The two_byte case asks for /STÄDTE/zürich, which differs from this route in case and lacks its
  // final slash. In UTF-8, ä and ü take two bytes each, so folding single ASCII bytes would not
  // match them.
  add("/städte/Zürich/");
  rt::PathBuffer buf;
  if (!root.findCaseInsensitivePath(path, true, buf)) state.SkipWithError("route not matched");

  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(root.findCaseInsensitivePath(path, true, buf));
  }
  reportAllocations(state, before);
}

// The second argument only becomes text in the reported name, here BM_Dispatch/static, so a
// keyword works there.
BENCHMARK_CAPTURE(BM_Dispatch, static, "/relay/endpoints");
BENCHMARK_CAPTURE(BM_Dispatch, two_params, "/namespace/office/unregister/42");
BENCHMARK_CAPTURE(BM_Dispatch, catch_all, "/static/css/app/site.css");
BENCHMARK_CAPTURE(BM_TreeLookup, static, "/relay/endpoints");
BENCHMARK_CAPTURE(BM_TreeLookup, two_params, "/namespace/office/unregister/42");
BENCHMARK_CAPTURE(BM_TreeLookup, catch_all, "/static/css/app/site.css");
BENCHMARK_CAPTURE(BM_CaseInsensitive, ascii, "/NAMESPACE/office/UNREGISTER/42");
BENCHMARK_CAPTURE(BM_CaseInsensitive, two_byte, "/STÄDTE/zürich");

}  // namespace

BENCHMARK_MAIN();
