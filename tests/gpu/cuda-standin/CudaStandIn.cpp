// A CUDA driver stand-in for tests: the driver entry points the plug-in and a host use, each call
// checked, the kernels run by the CPU build of the tile kernel on device-layout memory.
//
// Built under the driver's own file name (libcuda.so.1, nvcuda.dll) so that the back end loads
// it through its normal path. It keeps the driver's rules that the back end depends on: a
// per-thread context stack, modules and streams owned by a context, launch parameters copied at
// launch in the layout the PTX declares, and work on a stream that happens only when the stream
// is synchronised. Variants: MZCU_NO_ERROR_NAME leaves out cuGetErrorName; MZCU_UNVERSIONED_COPY
// exports cuMemcpyHtoDAsync instead of cuMemcpyHtoDAsync_v2, as drivers before the _v2 names did.
#include "tests/gpu/cuda-standin/CudaStandIn.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu/CpuKernel.h"
#include "platform/tool/ChildProcess.h"

#if defined(_WIN32)
// Acts as a small CUDA driver on host memory and records how it is called. Entry points that use
// shared data lock one process-wide State, consult the injected failures, check contexts, handles
// and addresses, and leave a trace line through Done. Launches and asynchronous copies are checked
// at the call but only queue a closure on their stream; Drain runs the closures later with the
// lock released. Which context is current is kept per thread, outside State. Control functions at
// the end inject failures and read the trace, the violations and the queue. cuInit must come
// before the device and context creation calls.
#define MZCU_EXPORT extern "C" __declspec(dllexport)
#else
#define MZCU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The driver's types as the driver API declares them.
typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
struct Context;
struct Module;
struct Function;
struct Stream;
// A handle is the address of the record itself, so it has to be found in State before it is
// followed: records of unloaded modules and destroyed streams are deleted.
typedef Context* CUcontext;
typedef Module* CUmodule;
typedef Function* CUfunction;
typedef Stream* CUstream;
typedef int CUjit_option;

enum : CUresult {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_IMAGE = 200,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_INVALID_PTX = 218,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_ILLEGAL_ADDRESS = 700,
    CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
    CUDA_ERROR_LAUNCH_FAILED = 719,
};

enum : CUjit_option { CU_JIT_ERROR_LOG_BUFFER = 5, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6 };

#if !defined(MZCU_NO_ERROR_NAME)
// Built on first use and constant afterwards, so it is read without the lock.
const std::map<CUresult, const char*>& ErrorNames()
{
    static const std::map<CUresult, const char*> names = {
        {CUDA_SUCCESS, "CUDA_SUCCESS"},
        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE"},
        {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY"},
        {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED"},
        {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE"},
        {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE"},
        {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT"},
        {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX"},
        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE"},
        {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND"},
        {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS"},
        {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
        {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED"},
    };
    return names;
}
#endif

// What the stand-in's CPU execution reads from each entry's parameters, in order: the byte
// size of each one. The PTX must declare exactly this layout.
struct KernelShape {
    const char* name;
    std::vector<size_t> sizes;
};
// mz_render takes the frame, three addresses, y0 and h; mz_mip takes the frame, two addresses and
// the level. QueueLaunch reads the values by these positions, so a change to a kernel's parameters
// has to be made there too.
const KernelShape kKernels[] = {
    {"mz_render", {sizeof(MZ_Frame), 8, 8, 8, 4, 4}},
    {"mz_mip", {sizeof(MZ_Frame), 8, 8, 4}},
};
// The block shape that passes without a violation, and the unit in which the expected grids are
// counted.
constexpr unsigned kBlockX = 16, kBlockY = 16;

struct PtxParam {
    size_t size = 0;
    size_t align = 0;
};

struct PtxEntry {
    std::vector<PtxParam> params;
    unsigned maxntid = 0;  // product of .maxntid, 0 when not declared
};

struct Context {
    int id = 0;
    // Set instead of deleting the record, because other threads may still have the context on
    // their stacks and hosts may still hold the handle.
    bool destroyed = false;
};

struct Function {
    Module* module = nullptr;
    std::string name;
    PtxEntry entry;
};

struct Module {
    Context* context = nullptr;
    std::map<std::string, PtxEntry> entries;
    // Filled at the first lookup of each name. The module owns these records, so whoever removes a
    // module deletes them first.
    std::map<std::string, Function*> functions;
};

struct Stream {
    Context* context = nullptr;
    int id = 0;
    // Launches and asynchronous copies in the order they were called, until Drain takes them.
    std::vector<std::function<CUresult()>> work;
};

struct Failure {
    int result = 0;
    // Calls let through before the first failure.
    int after = 0;
    // Failures still to be given; a negative count never runs out.
    int count = -1;
};

// What the threads share. The mutex is not recursive: an entry point holds it while it calls
// helpers that take a State&, but Drain and DrainCurrentContext lock it themselves and must be
// called without it.
struct State {
    std::mutex lock;
    bool initialised = false;
    // Contexts and streams draw from the same counter. It starts at 1, so that 0 in the trace can
    // stand for a missing or unknown handle.
    int next_id = 1;
    std::set<Context*> contexts;
    std::set<Stream*> streams;
    std::set<Module*> modules;
    struct Allocation {
        size_t bytes = 0;
        void* block = nullptr;  // what malloc gave, before alignment
    };
    std::map<uintptr_t, Allocation> allocations;  // by aligned base address
    std::map<std::string, Failure> failures;
    std::string jit_log;
    std::string trace;
    std::string violations;
    std::string returned;  // backing store of the last text handed out
    // 1 accepted, -1 rejected, 0 not checked, as of the latest load that got as far as Jit. A
    // reset leaves it alone.
    int jit_verdict = 0;
};

State& S()
{
    static State* state = new State;  // never destroyed: calls may come during process exit
    return *state;
}

// The last element is the current context. Being per thread it needs no lock, but no thread can
// tidy the stack of another.
thread_local std::vector<Context*> tls_stack;

// Text beyond 511 characters is cut off, not refused.
std::string Format(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// One line for each broken rule, so an empty text means that none was noted. Noting one does not
// fail the call by itself; the caller chooses the result.
void Violation(State& s, const std::string& what) { s.violations += what + "\n"; }

// The result an injected failure gives this call, or 0. Called with the lock held.
CUresult Injected(State& s, const char* entry)
{
    // With result 700, after 2 and count 1, calls one and two pass and lower after to 0, call
    // three gets 700 and lowers count to 0, and later calls pass.
    auto it = s.failures.find(entry);
    if (it == s.failures.end()) return CUDA_SUCCESS;
    Failure& f = it->second;
    if (f.after > 0) {
        --f.after;
        return CUDA_SUCCESS;
    }
    // A used-up entry stays in the map and has no more effect.
    if (f.count == 0) return CUDA_SUCCESS;
    if (f.count > 0) --f.count;
    return f.result;
}

// Gives lines such as "cuInit 0 = 0". The call text must begin with the entry's name, because
// CudaHost takes what stands before the first space as the name and counts one line per call.
CUresult Done(State& s, const std::string& call, CUresult result)
{
    s.trace += call + " = " + std::to_string(result) + "\n";
    return result;
}

// For "cuLaunchKernel=700@2*1" atoi reads 700 and stops at the @, two calls are let through and
// one fails. Without the @ and * parts, every call fails from the first on.
void ParseFailures(State& s, const char* text)
{
    // entry=result[@after][*count], separated by commas.
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t eq = item.find('=');
        // A piece without an equals sign is passed over silently.
        if (eq == std::string::npos) continue;
        Failure f;
        const std::string how = item.substr(eq + 1);  // result[@after][*count]
        f.result = std::atoi(how.c_str());
        if (const size_t at = how.find('@'); at != std::string::npos) f.after = std::atoi(how.c_str() + at + 1);
        if (const size_t star = how.find('*'); star != std::string::npos) f.count = std::atoi(how.c_str() + star + 1);
        // A later piece for the same entry replaces the earlier one.
        s.failures[item.substr(0, eq)] = f;
    }
}

Context* Current() { return tls_stack.empty() ? nullptr : tls_stack.back(); }

// Checks that the calling thread's current context is `owner`; records the broken rule.
CUresult NeedContext(State& s, Context* owner, const char* call)
{
    Context* current = Current();
    // A destroyed context can still be on top here, when another thread destroyed it.
    if (!current || current->destroyed) {
        Violation(s, std::string(call) + ": no current context");
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    // A null owner asks for any live context, as calls that make something new in the current one
    // do.
    if (owner && current != owner) {
        Violation(s, Format("%s: current context %d is not the owner %d", call, current->id, owner->id));
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    return CUDA_SUCCESS;
}

// The stream a call runs on: the host's stream, in the current context. The default stream (0)
// is accepted by a driver but is not where a host hands its work, so it counts as a violation.
CUresult NeedStream(State& s, CUstream stream, const char* call)
{
    if (!stream) {
        Violation(s, std::string(call) + ": default stream instead of the host's stream");
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // The set is searched by address, so an unknown or already deleted stream is turned down
    // without reading its fields.
    if (!s.streams.count(stream)) {
        Violation(s, std::string(call) + ": unknown stream");
        return CUDA_ERROR_INVALID_HANDLE;
    }
    return NeedContext(s, stream->context, call);
}

// True when [address, address + bytes) lies inside one allocation.
bool InDeviceMemory(const State& s, CUdeviceptr address, uint64_t bytes)
{
    // upper_bound finds the first base above the address, so the allocation before it is the only
    // one that can hold it. For 100 bytes at base 1024, address 1100 has offset 76, which leaves
    // room for 24 bytes.
    auto it = s.allocations.upper_bound(uintptr_t(address));
    if (it == s.allocations.begin()) return false;
    --it;
    const uint64_t offset = uint64_t(address) - it->first;
    // Comparing with what is left, instead of adding offset and bytes, keeps a huge size from
    // wrapping round to a small sum.
    return offset <= it->second.bytes && bytes <= it->second.bytes - offset;
}

// ---- PTX reading: the entries, their parameters and launch bound.

void SkipSpace(const std::string& t, size_t& i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Skips white space, then takes letters, digits and the characters _ . $ and leaves i behind them.
// At any other character, such as a bracket, the word is empty.
std::string Word(const std::string& t, size_t& i)
{
    SkipSpace(t, i);
    const size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '.' || t[i] == '$'))
        ++i;
    return t.substr(start, i - start);
}

size_t TypeSize(const std::string& type)
{
    if (type.size() < 3) return 0;
    const int bits = std::atoi(type.c_str() + 2);
    return bits % 8 == 0 ? size_t(bits / 8) : 0;
}

// Reads every ".entry name(params) directives {" of the image; false when the text is not
// PTX this stand-in can read, with `why` set.
bool ReadPtx(const std::string& ptx, std::map<std::string, PtxEntry>& entries, std::string& why)
{
    if (ptx.find(".version") == std::string::npos || ptx.find(".target") == std::string::npos) {
        why = "no .version or .target directive";
        return false;
    }
    if (ptx.find(".address_size 64") == std::string::npos) {
        why = "not 64-bit addressing";
        return false;
    }
    size_t at = 0;
    while ((at = ptx.find(".entry", at)) != std::string::npos) {
        size_t i = at + 6;
        // Moved on at once, so that the next search starts behind this .entry and the loop makes
        // progress.
        at = i;
        const std::string name = Word(ptx, i);
        SkipSpace(ptx, i);
        if (name.empty() || i >= ptx.size() || ptx[i] != '(') {
            why = "unreadable .entry";
            return false;
        }
        const size_t close = ptx.find(')', i);
        if (close == std::string::npos) {
            why = "unterminated parameter list of " + name;
            return false;
        }
        PtxEntry entry;
        std::stringstream params(ptx.substr(i + 1, close - i - 1));
        std::string decl;
        while (std::getline(params, decl, ',')) {
            size_t j = 0;
            if (Word(decl, j) != ".param") {
                // A list holding nothing but white space arrives as one blank piece and means no
                // parameters.
                if (decl.find_first_not_of(" \t\r\n") == std::string::npos) continue;
                why = "unreadable parameter of " + name + ": " + decl;
                return false;
            }
            PtxParam p;
            std::string type = Word(decl, j);
            if (type == ".align") {
                p.align = size_t(std::atoi(Word(decl, j).c_str()));
                type = Word(decl, j);
            }
            const size_t unit = TypeSize(type);
            Word(decl, j);  // the parameter's name
            SkipSpace(decl, j);
            size_t count = 1;
            // An array counts as one parameter: ".param .align 4 .b8 p[64]" gives 1 * 64 bytes
            // aligned to 4, and ".param .u64 p" gives 8 bytes.
            if (j < decl.size() && decl[j] == '[') count = size_t(std::atoi(decl.c_str() + j + 1));
            p.size = unit * count;
            // Without .align, a parameter is aligned to the size of its element.
            if (!p.align) p.align = unit;
            entry.params.push_back(p);
        }
        const size_t body = ptx.find('{', close);
        // The launch bound stands between the parameter list and the body. Without a body the text
        // is empty and no bound is recorded.
        const std::string directives = ptx.substr(close + 1, body == std::string::npos ? 0 : body - close - 1);
        if (const size_t m = directives.find(".maxntid"); m != std::string::npos) {
            // The directive may give one to three sizes, and those left out stay 1: "16, 16, 1"
            // and "256" both give 256.
            unsigned x = 1, y = 1, z = 1;
            std::sscanf(directives.c_str() + m + 8, "%u , %u , %u", &x, &y, &z);
            entry.maxntid = x * y * z;
        }
        entries[name] = entry;
    }
    return true;
}

// ---- The JIT: ptxas, when the tests name one, assembles the image as a driver would.

uint64_t Fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// 1 accepted, -1 rejected with `log`, 0 no JIT configured. The verdict is kept per image in the
// cache folder, so a test suite runs ptxas once per PTX however many processes load it.
int Jit(const std::string& ptx, std::string& log)
{
    // The build's ptxas and cache folder unless the environment names others ("" for none).
    const char* ptxas = std::getenv("MZ_CUDA_STANDIN_PTXAS");
    const char* cache = std::getenv("MZ_CUDA_STANDIN_JIT_CACHE");
#if defined(MZCU_PTXAS) && defined(MZCU_JIT_CACHE)
    if (!ptxas) ptxas = MZCU_PTXAS;
    if (!cache) cache = MZCU_JIT_CACHE;
#endif
    // Both a ptxas and a cache folder are needed; if either is unset or empty, the image goes
    // unchecked.
    if (!ptxas || !*ptxas || !cache || !*cache) return 0;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(cache, ec);
    // The key comes from the image's text alone. After a change to the ptxas arguments below, the
    // cache folder has to be cleared, or images seen before keep their old verdicts.
    const std::string key = Format("%016llx", static_cast<unsigned long long>(Fnv1a(ptx)));
    const fs::path verdict = fs::path(cache) / (key + ".verdict");
    // The first line is "ok" or "rejected" and the rest is the output of ptxas, which becomes the
    // log. A file that is absent or empty gives false.
    auto read_verdict = [&](int& result) {
        std::ifstream in(verdict, std::ios::binary);
        std::string first;
        if (!std::getline(in, first)) return false;
        std::stringstream rest;
        rest << in.rdbuf();
        log = rest.str();
        result = first == "ok" ? 1 : -1;
        return true;
    };
    int result = 0;
    if (read_verdict(result)) return result;
    // One process runs ptxas while the others that load the same image wait for its verdict;
    // a lock older than a minute is taken to be left by a process that died.
    const fs::path lock = fs::path(cache) / (key + ".lock");
    // Creating a folder succeeds for just one of several processes, which makes it a lock between
    // them.
    bool mine = fs::create_directory(lock, ec);
    // 1200 waits of 50 ms make up the minute, after which this process goes on without having
    // taken the lock.
    for (int waited = 0; !mine && waited < 1200; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (read_verdict(result)) return result;
        // The lock can be gone without a verdict, when its holder could not store one; then this
        // process tries to take over.
        if (!fs::exists(lock, ec)) mine = fs::create_directory(lock, ec);
    }

    std::random_device seed;
    // Processes may end up running ptxas side by side after the wait, so their scratch files need
    // names of their own.
    const std::string unique = key + "-" + std::to_string(seed());
    const fs::path image = fs::path(cache) / (unique + ".ptx");
    const fs::path cubin = fs::path(cache) / (unique + ".cubin");
    {
        std::ofstream out(image, std::ios::binary);
        out << ptx;
    }
    std::string output;
    int status = -1;
    // An exception leaves status at -1, so the image counts as rejected and the exception's text
    // becomes the log.
    try {
        mz::ChildProcess child({ptxas, "-arch=sm_75", image.string(), "-o", cubin.string()},
                               mz::ChildProcess::Pipe::FromChildWithErrors);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, child.Stream())) > 0) output.append(buffer, n);
        status = child.Finish();
    } catch (const std::exception& e) {
        output = e.what();
    }
    fs::remove(image, ec);
    fs::remove(cubin, ec);
    log = output;
    result = status == 0 ? 1 : -1;
    // Written in full under a private name and then renamed, so that a waiting process does not
    // read half a verdict.
    const fs::path partial = fs::path(cache) / (unique + ".verdict");
    {
        std::ofstream out(partial, std::ios::binary);
        out << (result > 0 ? "ok" : "rejected") << "\n" << output;
    }
    fs::rename(partial, verdict, ec);
    if (ec) fs::remove(partial, ec);
    // Released after the verdict is in place. In the other order, a waiting process could find
    // neither and run ptxas again.
    fs::remove(lock, ec);
    return result;
}

// ---- Running the kernels.

// Runs `body(x, y)` for every thread of the grid, spreading rows of blocks over threads.
void RunGrid(unsigned gx, unsigned gy, unsigned bx, unsigned by, const std::function<void(int, int)>& body)
{
    // hardware_concurrency may return 0, hence the lower limit of 1. Threads beyond the number of
    // block rows would have nothing to do.
    const unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), gy));
    auto rows = [&](unsigned first) {
        // Worker number first takes every workers-th row: of 10 rows and 4 workers, worker 0 runs
        // rows 0, 4 and 8. No row is run twice.
        for (unsigned row = first; row < gy; row += workers)
            for (unsigned col = 0; col < gx; ++col)
                for (unsigned ty = 0; ty < by; ++ty)
                    for (unsigned tx = 0; tx < bx; ++tx) body(int(col * bx + tx), int(row * by + ty));
    };
    // Small grids stay on the calling thread. A 3 x 2 grid of 16 x 16 blocks has 1536 items, while
    // 16 x 16 such blocks reach 65536 and are spread out.
    if (uint64_t(gx) * gy * bx * by < 65536 || workers == 1) {
        for (unsigned row = 0; row < gy; ++row)
            for (unsigned col = 0; col < gx; ++col)
                for (unsigned ty = 0; ty < by; ++ty)
                    for (unsigned tx = 0; tx < bx; ++tx) body(int(col * bx + tx), int(row * by + ty));
        return;
    }
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(rows, w);
    // Joined before returning, because the bodies refer to variables of the caller.
    for (std::thread& t : threads) t.join();
}

// Halves k times, rounding up: a size of 10 becomes (10 + 1) >> 1 = 5 at level 1 and (10 + 3) >> 2
// = 3 at level 2, so a size above 0 does not shrink to 0.
void LevelSize(const MZ_Frame& f, int k, int& w, int& h)
{
    w = (f.tsw + (1 << k) - 1) >> k;
    h = (f.tsh + (1 << k) - 1) >> k;
}

// Counts levels 1 and up, as the source has its own memory. A 10 x 10 frame with 3 levels needs 5
// * 5 + 3 * 3 = 34 texels.
uint64_t MipTexels(const MZ_Frame& f)
{
    uint64_t texels = 0;
    for (int k = 1; k < f.num_levels && k < MZ_MAX_LEVELS; ++k) {
        int w, h;
        LevelSize(f, k, w, h);
        texels += uint64_t(w) * uint64_t(h);
    }
    return texels;
}

// Checks a launch of `fn` against what the kernels need and queues it; the lock is held.
CUresult QueueLaunch(State& s, Function* fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                     unsigned bz, unsigned shared, CUstream stream, void** params, void** extra,
                     std::string& call)
{
    // Put together before the checks, so that a refused launch is traced with its arguments too.
    // An unknown stream is shown as 0 without being followed.
    call = Format("cuLaunchKernel %s grid %u,%u,%u block %u,%u,%u shared %u stream %d", fn->name.c_str(), gx, gy,
                  gz, bx, by, bz, shared, stream && s.streams.count(stream) ? stream->id : 0);
    if (CUresult r = NeedStream(s, stream, "cuLaunchKernel")) return r;
    // The stream has passed with its context current, so this also makes sure that function and
    // stream belong to the same context.
    if (CUresult r = NeedContext(s, fn->module->context, "cuLaunchKernel")) return r;
    if (!params || extra) {
        Violation(s, "cuLaunchKernel: parameters must come as kernelParams, without extra");
        return CUDA_ERROR_INVALID_VALUE;
    }
    // These are refused outright. An image without .maxntid sets no upper bound, but a size of 0
    // is still turned down.
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 ||
        (fn->entry.maxntid && bx * by * bz > fn->entry.maxntid)) {
        Violation(s, Format("cuLaunchKernel %s: block %ux%ux%u beyond the launch bound %u", fn->name.c_str(), bx, by,
                            bz, fn->entry.maxntid));
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (bx != kBlockX || by != kBlockY || bz != 1 || shared != 0 || gz != 1)
        Violation(s, Format("cuLaunchKernel %s: block %ux%ux%u, shared %u, grid depth %u instead of 16x16x1, 0, 1",
                            fn->name.c_str(), bx, by, bz, shared, gz));

    // The driver copies each parameter at launch, in the size the PTX declares.
    std::vector<std::vector<unsigned char>> values;
    // The number of entries read from params is the number the PTX declares, 6 for mz_render and 4
    // for mz_mip. The caller's array must be at least that long, since its length cannot be seen
    // here.
    for (size_t i = 0; i < fn->entry.params.size(); ++i) {
        if (!params[i]) {
            Violation(s, Format("cuLaunchKernel %s: parameter %zu is null", fn->name.c_str(), i));
            return CUDA_ERROR_INVALID_VALUE;
        }
        const unsigned char* p = static_cast<const unsigned char*>(params[i]);
        values.emplace_back(p, p + fn->entry.params[i].size);
    }
    MZ_Frame f;
    // The copy is large enough, because cuModuleGetFunction hands out no function whose declared
    // sizes differ from kKernels. The two readers below rely on the same check.
    std::memcpy(&f, values[0].data(), sizeof f);
    auto ptr = [&](size_t i) {
        CUdeviceptr v;
        std::memcpy(&v, values[i].data(), sizeof v);
        return v;
    };
    auto num = [&](size_t i) {
        int v;
        std::memcpy(&v, values[i].data(), sizeof v);
        return v;
    };
    const CUdeviceptr src0 = ptr(1), mips = ptr(2);
    // The last row counts without its padding: 10 x 10 pixels with a stride of 10 need (9 * 10 +
    // 10) * 16 = 1600 bytes. An empty source must still have one valid pixel.
    const uint64_t src_bytes = f.src_w > 0 && f.src_h > 0
                                   ? (uint64_t(f.src_h - 1) * uint64_t(f.src_stride) + uint64_t(f.src_w)) * 16
                                   : 16;
    bool memory_ok = InDeviceMemory(s, src0, src_bytes);
    // The whole chain has to fit when there is one. The next check wants 16 valid bytes at the mip
    // address even for a single level, so a host must pass a real address there.
    if (f.num_levels >= 2) memory_ok = memory_ok && InDeviceMemory(s, mips, MipTexels(f) * 16);
    if (!InDeviceMemory(s, mips, 16)) memory_ok = false;
    if (f.src_stride < f.src_w) memory_ok = false;

    std::function<CUresult()> work;
    if (fn->name == "mz_render") {
        const CUdeviceptr dst = ptr(3);
        const int y0 = num(4), h = num(5);
        call += Format(" y0 %d h %d", y0, h);
        // The grid must cover the band and no more: 40 x 20 items need 3 x 2 blocks, and a band of
        // 4 rows needs 3 x 1. A wrong grid is noted, but the launch goes on.
        if (gx != (unsigned(f.out_w) + kBlockX - 1) / kBlockX || gy != (unsigned(h) + kBlockY - 1) / kBlockY)
            Violation(s, Format("cuLaunchKernel mz_render: grid %ux%u for %dx%d items", gx, gy, f.out_w, h));
        // The kernel gets the address of the whole output, so the memory has to reach to the end
        // of row y0 + h - 1, not just hold h rows.
        if (f.out_w < 1 || h < 1 || y0 < 0 || f.out_stride < f.out_w ||
            !InDeviceMemory(s, dst, (uint64_t(y0 + h - 1) * uint64_t(f.out_stride) + uint64_t(f.out_w)) * 16))
            memory_ok = false;
        // Everything is captured by value, since the caller's parameters may be gone by the time
        // the stream is drained. Bad memory becomes an error there and not at the launch, and the
        // kernel is then not run.
        work = [f, src0, mips, dst, y0, h, gx, gy, bx, by, memory_ok]() -> CUresult {
            if (!memory_ok) return CUDA_ERROR_ILLEGAL_ADDRESS;
            const mz::CpuSrc src{reinterpret_cast<const uint8_t*>(uintptr_t(src0)), uint64_t(f.src_stride) * 16, 0};
            const float* m = reinterpret_cast<const float*>(uintptr_t(mips));
            float* d = reinterpret_cast<float*>(uintptr_t(dst));
            RunGrid(gx, gy, bx, by, [&](int x, int y) { mz_render_item(&f, &src, m, d, y0, h, x, y); });
            return CUDA_SUCCESS;
        };
    } else {
        const int level = num(3);
        call += Format(" level %d", level);
        // A level outside the chain leaves 0 x 0 texels and so an expected grid of 0 x 0. As empty
        // grids were refused above, such a launch gets the grid violation as well.
        int w = 0, h = 0;
        if (level >= 1 && level < f.num_levels) LevelSize(f, level, w, h);
        if (gx != (unsigned(w) + kBlockX - 1) / kBlockX || gy != (unsigned(h) + kBlockY - 1) / kBlockY)
            Violation(s, Format("cuLaunchKernel mz_mip: grid %ux%u for level %d of %dx%d texels", gx, gy, level, w, h));
        if (f.num_levels < 2 || level < 1 || level >= f.num_levels) memory_ok = false;
        work = [f, src0, mips, level, gx, gy, bx, by, memory_ok]() -> CUresult {
            if (!memory_ok) return CUDA_ERROR_ILLEGAL_ADDRESS;
            const mz::CpuSrc src{reinterpret_cast<const uint8_t*>(uintptr_t(src0)), uint64_t(f.src_stride) * 16, 0};
            float* m = reinterpret_cast<float*>(uintptr_t(mips));
            RunGrid(gx, gy, bx, by, [&](int x, int y) { mz_mip_item(&f, &src, m, level, x, y); });
            return CUDA_SUCCESS;
        };
    }
    // Also covers a stride below the width and a level out of range, as they clear the same flag.
    // The work is queued all the same.
    if (!memory_ok) Violation(s, "cuLaunchKernel " + fn->name + ": device memory out of the allocations it reads or writes");
    stream->work.push_back(std::move(work));
    return CUDA_SUCCESS;
}

// Runs the queued work of one stream in order; the first failure is the result.
CUresult Drain(Stream* stream)
{
    State& s = S();
    std::vector<std::function<CUresult()>> work;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Leaves the stream empty under the lock and runs the steps after releasing it, so that
        // other threads can make driver calls during a long kernel. Work queued meanwhile waits
        // for the next drain.
        work.swap(stream->work);
    }
    CUresult result = CUDA_SUCCESS;
    for (auto& step : work) {
        const CUresult r = step();
        // Later steps still run after a failed one. The failure is given once and not remembered
        // by the stream.
        if (result == CUDA_SUCCESS) result = r;
    }
    return result;
}

const char* Hand(State& s, const std::string& text)
{
    // All texts share this buffer, so the next text handed out invalidates the pointer. CudaHost
    // copies each one into a string straight away.
    s.returned = text;
    return s.returned.c_str();
}

}  // namespace

// ---- Driver entry points.

MZCU_EXPORT CUresult cuInit(unsigned flags)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuInit");
    if (!r && flags != 0) r = CUDA_ERROR_INVALID_VALUE;
    if (!r) s.initialised = true;
    return Done(s, Format("cuInit %u", flags), r);
}

MZCU_EXPORT CUresult cuDeviceGetCount(int* count)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    // Before cuInit the injected failures are not consulted, so their counters do not move.
    CUresult r = s.initialised ? Injected(s, "cuDeviceGetCount") : CUDA_ERROR_NOT_INITIALIZED;
    if (!count) r = CUDA_ERROR_INVALID_VALUE;
    if (!r) *count = 1;
    return Done(s, "cuDeviceGetCount", r);
}

MZCU_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = s.initialised ? Injected(s, "cuDeviceGet") : CUDA_ERROR_NOT_INITIALIZED;
    // There is one device, whose ordinal and handle are both 0.
    if (!r && (!device || ordinal != 0)) r = CUDA_ERROR_INVALID_DEVICE;
    if (!r) *device = 0;
    return Done(s, Format("cuDeviceGet %d", ordinal), r);
}

MZCU_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = s.initialised ? Injected(s, "cuDeviceGetName") : CUDA_ERROR_NOT_INITIALIZED;
    if (!r && (!name || length < 1)) r = CUDA_ERROR_INVALID_VALUE;
    if (!r && device != 0) r = CUDA_ERROR_INVALID_DEVICE;
    if (!r) std::snprintf(name, size_t(length), "%s", "CUDA driver stand-in");
    return Done(s, "cuDeviceGetName", r);
}

MZCU_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned flags, CUdevice device)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = s.initialised ? Injected(s, "cuCtxCreate_v2") : CUDA_ERROR_NOT_INITIALIZED;
    if (!r && !context) r = CUDA_ERROR_INVALID_VALUE;
    if (!r && device != 0) r = CUDA_ERROR_INVALID_DEVICE;
    if (!r) {
        Context* c = new Context;
        c->id = s.next_id++;
        s.contexts.insert(c);
        tls_stack.push_back(c);  // a new context is current to the thread that made it
        *context = c;
    }
    return Done(s, Format("cuCtxCreate_v2 %u", flags), r);
}

MZCU_EXPORT CUresult cuCtxDestroy_v2(CUcontext context)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuCtxDestroy_v2");
    // The set is asked first, so that an unknown pointer is not followed.
    if (!r && (!s.contexts.count(context) || context->destroyed)) r = CUDA_ERROR_INVALID_CONTEXT;
    if (!r) {
        // Kept as a destroyed handle, so that later pushes of it fail as they do on a driver;
        // its modules go with it.
        context->destroyed = true;
        // The functions go before the module that owns them, and the iterator continues from what
        // erase returns, as the erased one is no longer valid.
        for (auto it = s.modules.begin(); it != s.modules.end();) {
            if ((*it)->context != context) {
                ++it;
                continue;
            }
            for (auto& [name, fn] : (*it)->functions) delete fn;
            delete *it;
            it = s.modules.erase(it);
        }
        // Removes every occurrence, as a context can be pushed more than once. Stacks of other
        // threads keep it, and NeedContext turns it down there.
        tls_stack.erase(std::remove(tls_stack.begin(), tls_stack.end(), context), tls_stack.end());
    }
    return Done(s, Format("cuCtxDestroy_v2 ctx %d", r ? 0 : context->id), r);
}

MZCU_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuCtxPushCurrent_v2");
    // Looked up before the handle is followed for its flag or its id; an unknown one is traced as
    // 0.
    const bool known = s.contexts.count(context) != 0;
    if (!r && (!known || context->destroyed)) r = CUDA_ERROR_INVALID_CONTEXT;
    if (!r) tls_stack.push_back(context);
    return Done(s, Format("cuCtxPushCurrent_v2 ctx %d", known ? context->id : 0), r);
}

MZCU_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* popped)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuCtxPopCurrent_v2");
    if (!r && tls_stack.empty()) {
        Violation(s, "cuCtxPopCurrent_v2: the thread's context stack is empty");
        r = CUDA_ERROR_INVALID_CONTEXT;
    }
    int id = 0;
    if (!r) {
        // Contexts are not deleted, so the id can be read even when another thread has destroyed
        // this one.
        id = tls_stack.back()->id;
        if (popped) *popped = tls_stack.back();
        tls_stack.pop_back();
    }
    return Done(s, Format("cuCtxPopCurrent_v2 ctx %d", id), r);
}

MZCU_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned flags)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuStreamCreate");
    if (!r && !stream) r = CUDA_ERROR_INVALID_VALUE;
    if (!r) r = NeedContext(s, nullptr, "cuStreamCreate");
    if (!r) {
        Stream* st = new Stream;
        st->context = Current();
        st->id = s.next_id++;
        s.streams.insert(st);
        *stream = st;
    }
    return Done(s, Format("cuStreamCreate %u", flags), r);
}

MZCU_EXPORT CUresult cuStreamDestroy_v2(CUstream stream)
{
    // Works in two locked sections, because Drain in between takes the same lock. The stream stays
    // in the set until its work is done.
    Stream* st = nullptr;
    {
        State& s = S();
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.streams.count(stream)) return Done(s, "cuStreamDestroy_v2", CUDA_ERROR_INVALID_HANDLE);
        st = stream;
    }
    // A destroyed stream still finishes the work queued on it.
    Drain(st);
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    s.streams.erase(st);
    const int id = st->id;
    delete st;
    return Done(s, Format("cuStreamDestroy_v2 stream %d", id), CUDA_SUCCESS);
}

MZCU_EXPORT CUresult cuStreamSynchronize(CUstream stream)
{
    Stream* st = nullptr;
    std::string call;
    {
        State& s = S();
        std::lock_guard<std::mutex> hold(s.lock);
        call = Format("cuStreamSynchronize stream %d", stream && s.streams.count(stream) ? stream->id : 0);
        if (CUresult r = NeedStream(s, stream, "cuStreamSynchronize")) return Done(s, call, r);
        st = stream;
    }
    // The lock is free again here, as Drain needs it. The trace line is added after the work, so
    // it stands behind calls other threads made meanwhile.
    CUresult r = Drain(st);
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    // Consulted after the work has run: memory is written even when the call is made to fail, and
    // the injected result replaces that of the work.
    if (const CUresult injected = Injected(s, "cuStreamSynchronize")) r = injected;
    return Done(s, call, r);
}

MZCU_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuMemAlloc_v2");
    if (!r && (!address || bytes == 0)) r = CUDA_ERROR_INVALID_VALUE;
    if (!r) r = NeedContext(s, nullptr, "cuMemAlloc_v2");
    if (!r) {
        // Rounded up and aligned as a driver's allocations are.
        void* block = std::malloc(bytes + 256);
        if (!block) {
            r = CUDA_ERROR_OUT_OF_MEMORY;
        } else {
            // Rounds up to a multiple of 256: a block at 1000 gives 1255 / 256 * 256 = 1024. The
            // shift is at most 255, so the 256 extra bytes always leave room for the requested
            // size.
            const uintptr_t base = (uintptr_t(block) + 255) / 256 * 256;
            // The tests look for this byte to tell untouched memory from written memory.
            std::memset(reinterpret_cast<void*>(base), 0xA5, bytes);  // whatever the memory held before
            s.allocations[base] = State::Allocation{bytes, block};
            *address = CUdeviceptr(base);
        }
    }
    return Done(s, Format("cuMemAlloc_v2 %zu", bytes), r);
}

MZCU_EXPORT CUresult cuMemFree_v2(CUdeviceptr address)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    // Only the exact base address is accepted. Neither the current context nor an injected failure
    // plays a part. Queued work keeps the addresses checked at its call, so streams that use the
    // memory must be synchronised first.
    auto it = s.allocations.find(uintptr_t(address));
    CUresult r = it == s.allocations.end() ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
    if (!r) {
        std::free(it->second.block);
        s.allocations.erase(it);
    }
    return Done(s, "cuMemFree_v2", r);
}

namespace {

// Runs the work queued on every stream of the calling thread's current context.
void DrainCurrentContext()
{
    // Collected under the lock and drained after it, since Drain locks again. Without a current
    // context no stream matches and nothing runs.
    std::vector<Stream*> streams;
    {
        State& s = S();
        std::lock_guard<std::mutex> hold(s.lock);
        for (Stream* st : s.streams)
            if (st->context == Current()) streams.push_back(st);
    }
    for (Stream* st : streams) Drain(st);
}

}  // namespace

// Blocking copies of the default stream: they wait for the work already queued in the context.
MZCU_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes)
{
    // Has to come before the lock, which Drain takes too. Queued work therefore runs even when the
    // copy itself is refused below.
    DrainCurrentContext();
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuMemcpyHtoD_v2");
    if (!r) r = NeedContext(s, nullptr, "cuMemcpyHtoD_v2");
    // A bad range fails here with a result code and no violation. Zero bytes at a valid address
    // succeed without copying.
    if (!r && (!src || !InDeviceMemory(s, dst, bytes))) r = CUDA_ERROR_INVALID_VALUE;
    if (!r && bytes) std::memcpy(reinterpret_cast<void*>(uintptr_t(dst)), src, bytes);
    return Done(s, Format("cuMemcpyHtoD_v2 %zu", bytes), r);
}

MZCU_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes)
{
    // Queued launches have to write their output before it is read, so the streams are drained
    // first, outside the lock.
    DrainCurrentContext();
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    CUresult r = Injected(s, "cuMemcpyDtoH_v2");
    if (!r) r = NeedContext(s, nullptr, "cuMemcpyDtoH_v2");
    if (!r && (!dst || !InDeviceMemory(s, src, bytes))) r = CUDA_ERROR_INVALID_VALUE;
    if (!r && bytes) std::memcpy(dst, reinterpret_cast<const void*>(uintptr_t(src)), bytes);
    return Done(s, Format("cuMemcpyDtoH_v2 %zu", bytes), r);
}

MZCU_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned count, CUjit_option* options,
                                        void** values)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string call = Format("cuModuleLoadDataEx options");
    char* log = nullptr;
    size_t log_size = 0;
    bool log_cleared = true;
    for (unsigned i = 0; options && values && i < count; ++i) {
        call += Format(" %d", options[i]);
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER) {
            log = static_cast<char*>(values[i]);
            log_cleared = log && log[0] == '\0';
        } else if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES) {
            // The size is passed as the pointer's own value, not as something it points to.
            log_size = size_t(reinterpret_cast<uintptr_t>(values[i]));
        }
    }
    call += Format(" log %zu", log_size);
    // A wrong set of options is noted but does not stop the load, which can still succeed.
    if (count != 2 || !log || log_size != 4096 || !log_cleared)
        Violation(s, Format("cuModuleLoadDataEx: %u options, log buffer %s of %zu bytes%s instead of a cleared "
                            "4096-byte error log", count, log ? "given" : "missing", log_size,
                            log_cleared ? "" : " not cleared"));
    auto fail = [&](CUresult r, const std::string& text) {
        // A log that fills the buffer is left without a terminator, as a driver may leave it.
        if (log && log_size) {
            const size_t n = std::min(text.size(), log_size);
            std::memcpy(log, text.data(), n);
            if (n < log_size) log[n] = '\0';
        }
        return Done(s, call, r);
    };
    if (CUresult r = NeedContext(s, nullptr, "cuModuleLoadDataEx")) return Done(s, call, r);
    if (!module || !image) return Done(s, call, CUDA_ERROR_INVALID_VALUE);
    // Gives the text set through mzcu_SetJitLog as the log, so a test can choose both the error
    // and its message.
    if (CUresult r = Injected(s, "cuModuleLoadDataEx")) return fail(r, s.jit_log);

    // The image is read as text up to its terminating NUL.
    const std::string ptx(static_cast<const char*>(image));
    std::map<std::string, PtxEntry> entries;
    std::string why;
    if (!ReadPtx(ptx, entries, why)) return fail(CUDA_ERROR_INVALID_PTX, why);
    std::string jit_log;
    // Runs with the lock held, so driver calls of other threads wait while ptxas works or its
    // verdict is awaited.
    s.jit_verdict = Jit(ptx, jit_log);
    // A verdict of 0 means that no JIT is configured, and the image is then accepted on the
    // strength of ReadPtx.
    if (s.jit_verdict < 0) return fail(CUDA_ERROR_INVALID_PTX, jit_log);

    Module* m = new Module;
    m->context = Current();
    m->entries = std::move(entries);
    s.modules.insert(m);
    *module = m;
    return Done(s, call, CUDA_SUCCESS);
}

MZCU_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::string call = Format("cuModuleGetFunction %s", name ? name : "(null)");
    if (CUresult r = Injected(s, "cuModuleGetFunction")) return Done(s, call, r);
    if (!s.modules.count(module)) return Done(s, call, CUDA_ERROR_INVALID_HANDLE);
    if (CUresult r = NeedContext(s, module->context, "cuModuleGetFunction")) return Done(s, call, r);
    if (!function || !name) return Done(s, call, CUDA_ERROR_INVALID_VALUE);
    auto entry = module->entries.find(name);
    if (entry == module->entries.end()) return Done(s, call, CUDA_ERROR_NOT_FOUND);
    const KernelShape* shape = nullptr;
    for (const KernelShape& k : kKernels)
        if (entry->first == k.name) shape = &k;
    // An entry can be in the PTX and still have no CPU counterpart here; that is noted, while a
    // name missing from the PTX just gives the not-found result.
    if (!shape) {
        Violation(s, std::string("cuModuleGetFunction: ") + name + " is not a kernel this stand-in can run");
        return Done(s, call, CUDA_ERROR_NOT_FOUND);
    }
    const std::vector<PtxParam>& params = entry->second.params;
    bool same = params.size() == shape->sizes.size();
    // Sizes are compared one by one and in order, as QueueLaunch later copies and reads the
    // parameters by position.
    for (size_t i = 0; same && i < params.size(); ++i) same = params[i].size == shape->sizes[i];
    // The record is read as 32-bit fields: it must be at least 4-byte aligned.
    if (same && params[0].align < 4) same = false;
    if (!same) {
        std::string got;
        for (const PtxParam& p : params) got += Format(" %zu/%zu", p.size, p.align);
        Violation(s, std::string("cuModuleGetFunction: the PTX declares ") + name + " with parameters (size/align)" +
                         got + ", not the layout its kernel reads");
        return Done(s, call, CUDA_ERROR_INVALID_IMAGE);
    }
    // A reference into the map: the first lookup fills the slot, and later ones return the same
    // handle until the module goes.
    Function*& fn = module->functions[name];
    if (!fn) {
        fn = new Function;
        fn->module = module;
        fn->name = name;
        fn->entry = entry->second;
    }
    *function = fn;
    return Done(s, call, CUDA_SUCCESS);
}

MZCU_EXPORT CUresult cuModuleUnload(CUmodule module)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    if (CUresult r = Injected(s, "cuModuleUnload")) return Done(s, "cuModuleUnload", r);
    if (!s.modules.count(module)) return Done(s, "cuModuleUnload", CUDA_ERROR_INVALID_HANDLE);
    if (CUresult r = NeedContext(s, module->context, "cuModuleUnload")) return Done(s, "cuModuleUnload", r);
    // Handles from this module end here; a later launch with one is refused as unknown.
    for (auto& [name, fn] : module->functions) delete fn;
    s.modules.erase(module);
    delete module;
    return Done(s, "cuModuleUnload", CUDA_SUCCESS);
}

MZCU_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                    unsigned by, unsigned bz, unsigned shared, CUstream stream, void** params,
                                    void** extra)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    Function* fn = nullptr;
    // Searches the live modules by address, so a function of an unloaded module is turned down
    // without being followed, and without using up an injected failure.
    for (Module* m : s.modules)
        for (auto& [name, f] : m->functions)
            if (f == function) fn = f;
    if (!fn) return Done(s, "cuLaunchKernel (unknown function)", CUDA_ERROR_INVALID_HANDLE);
    std::string call;
    // Comes before the launch checks: nothing is queued, no violation is noted, and the trace line
    // holds just the kernel's name.
    if (CUresult r = Injected(s, "cuLaunchKernel")) {
        call = Format("cuLaunchKernel %s", fn->name.c_str());
        return Done(s, call, r);
    }
    const CUresult r = QueueLaunch(s, fn, gx, gy, gz, bx, by, bz, shared, stream, params, extra, call);
    return Done(s, call, r);
}

MZCU_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream stream)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::string call =
        Format("cuMemcpyDtoHAsync_v2 %zu stream %d", bytes, stream && s.streams.count(stream) ? stream->id : 0);
    if (CUresult r = Injected(s, "cuMemcpyDtoHAsync_v2")) return Done(s, call, r);
    if (CUresult r = NeedStream(s, stream, "cuMemcpyDtoHAsync_v2")) return Done(s, call, r);
    if (!dst || !InDeviceMemory(s, src, bytes)) {
        Violation(s, "cuMemcpyDtoHAsync_v2: source out of device memory");
        return Done(s, call, CUDA_ERROR_INVALID_VALUE);
    }
    // Checked now but copied when the stream is drained, so dst must stay valid until then.
    stream->work.push_back([=]() {
        std::memcpy(dst, reinterpret_cast<const void*>(uintptr_t(src)), bytes);
        return CUDA_SUCCESS;
    });
    return Done(s, call, CUDA_SUCCESS);
}

namespace {

// The name is the exported one, so that failures are injected and calls traced under the entry the
// back end really used.
CUresult CopyHtoDAsync(const char* name, CUdeviceptr dst, const void* src, size_t bytes, CUstream stream)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::string call = Format("%s %zu stream %d", name, bytes, stream && s.streams.count(stream) ? stream->id : 0);
    if (CUresult r = Injected(s, name)) return Done(s, call, r);
    if (CUresult r = NeedStream(s, stream, name)) return Done(s, call, r);
    if (!src || !InDeviceMemory(s, dst, bytes)) {
        Violation(s, std::string(name) + ": destination out of device memory");
        return Done(s, call, CUDA_ERROR_INVALID_VALUE);
    }
    // The host memory is read when the stream gets there, as with an asynchronous copy.
    stream->work.push_back([=]() {
        std::memcpy(reinterpret_cast<void*>(uintptr_t(dst)), src, bytes);
        return CUDA_SUCCESS;
    });
    return Done(s, call, CUDA_SUCCESS);
}

}  // namespace

#if defined(MZCU_UNVERSIONED_COPY)
MZCU_EXPORT CUresult cuMemcpyHtoDAsync(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream)
{
    return CopyHtoDAsync("cuMemcpyHtoDAsync", dst, src, bytes, stream);
}
#else
MZCU_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream)
{
    return CopyHtoDAsync("cuMemcpyHtoDAsync_v2", dst, src, bytes, stream);
}
#endif

#if !defined(MZCU_NO_ERROR_NAME)
// Leaves no trace line and takes no lock, as it reads just the constant map. An unknown code sets
// the name to null and returns an error.
MZCU_EXPORT CUresult cuGetErrorName(CUresult error, const char** name)
{
    if (!name) return CUDA_ERROR_INVALID_VALUE;
    auto it = ErrorNames().find(error);
    if (it == ErrorNames().end()) {
        *name = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *name = it->second;
    return CUDA_SUCCESS;
}
#endif

// ---- Control functions.

MZCU_EXPORT void mzcu_Fail(const char* entry, int result, int after, int count)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    // A null entry takes back all injected failures at once.
    if (!entry) {
        s.failures.clear();
        return;
    }
    // Replaces an earlier failure of the same entry, together with what was left of its counters.
    s.failures[entry] = Failure{result, after, count};
}

MZCU_EXPORT void mzcu_SetJitLog(const char* text)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    s.jit_log = text ? text : "";
}

MZCU_EXPORT const char* mzcu_Trace()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    return Hand(s, s.trace);
}

MZCU_EXPORT const char* mzcu_Violations()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    return Hand(s, s.violations);
}

MZCU_EXPORT void mzcu_Reset()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    s.trace.clear();
    s.violations.clear();
    // Failures named in the environment go as well. Contexts, streams with their queued work,
    // modules, allocations and the JIT verdict survive a reset.
    s.failures.clear();
    s.jit_log.clear();
}

// Depth for the calling thread, so no lock is needed and other threads' pushes do not show.
MZCU_EXPORT int mzcu_ContextDepth() { return int(tls_stack.size()); }

MZCU_EXPORT int mzcu_LiveModules()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    return int(s.modules.size());
}

MZCU_EXPORT int mzcu_Pending()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    int pending = 0;
    // Counts the steps of all streams, whichever context they belong to.
    for (Stream* st : s.streams) pending += int(st->work.size());
    return pending;
}

MZCU_EXPORT int mzcu_JitVerdict()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.jit_verdict;
}

namespace {

// Failures named in the environment apply from the first call on.
struct EnvironmentFailures {
    // Runs while the library is being loaded. S() makes the State on first use, so the order in
    // which globals are built does not matter.
    EnvironmentFailures()
    {
        if (const char* text = std::getenv("MZ_CUDA_STANDIN_FAIL")) {
            State& s = S();
            std::lock_guard<std::mutex> hold(s.lock);
            ParseFailures(s, text);
        }
    }
} environment_failures;

}  // namespace
