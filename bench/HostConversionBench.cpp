// The standalone host's own conversions of a 1920 x 1080 frame: a layer picture into a world, a
// world back into a picture, and an output packed for a video encoder's pipe, on one thread
// (the rows the host's workers share out) and on all of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "standalone/host/HostWorld.h"
#include "standalone/host/PipePacking.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A picture whose samples cover every 8-bit level, as a decoded frame's do.
mz::Image Frame()
{
    mz::Image image = mz::MakeImage(kWidth, kHeight);
    for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = float((i * 7 + i / 4099) % 256) / 255.0f;
    return image;
}

std::unique_ptr<mz::HostWorld> FilledWorld(int depth, const mz::Image& image)
{
    auto world = std::make_unique<mz::HostWorld>(kWidth, kHeight, depth, 0, 0, 32);
    for (int y = 0; y < kHeight; ++y) world->StoreRun(0, y, kWidth, image.Pixel(0, y));
    return world;
}

// Args: depth of the world.
void BM_StoreRows(benchmark::State& state)
{
    const mz::Image image = Frame();
    mz::HostWorld world(kWidth, kHeight, int(state.range(0)), 0, 0, 32);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) world.StoreRun(0, y, kWidth, image.Pixel(0, y));
        benchmark::ClobberMemory();
    }
}

void BM_LoadRows(benchmark::State& state)
{
    const mz::Image image = Frame();
    const std::unique_ptr<mz::HostWorld> world = FilledWorld(int(state.range(0)), image);
    mz::Image out = mz::MakeImage(kWidth, kHeight);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) world->LoadRun(0, y, kWidth, out.Pixel(0, y));
        benchmark::ClobberMemory();
    }
}

// Args: depth of the world, bits of the pipe. The fused pass against the two it replaces.
void BM_PackWorldRows(benchmark::State& state)
{
    const mz::Image image = Frame();
    const int depth = int(state.range(0)), bits = int(state.range(1));
    const std::unique_ptr<mz::HostWorld> world = FilledWorld(depth, image);
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(world->World()->data);
    std::vector<unsigned char> out(size_t(kWidth) * kHeight * size_t(bits / 2));
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            mz::PackWorldPixels(pixels + size_t(y) * size_t(world->World()->rowbytes), depth, kWidth, bits,
                                out.data() + size_t(y) * kWidth * size_t(bits / 2));
        benchmark::ClobberMemory();
    }
}

void BM_LoadThenPackRows(benchmark::State& state)
{
    const mz::Image image = Frame();
    const int depth = int(state.range(0)), bits = int(state.range(1));
    const std::unique_ptr<mz::HostWorld> world = FilledWorld(depth, image);
    mz::Image picture = mz::MakeImage(kWidth, kHeight);
    std::vector<unsigned char> out(size_t(kWidth) * kHeight * size_t(bits / 2));
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) world->LoadRun(0, y, kWidth, picture.Pixel(0, y));
        for (int y = 0; y < kHeight; ++y)
            mz::PackFloatPixels(picture.Pixel(0, y), kWidth, bits, out.data() + size_t(y) * kWidth * size_t(bits / 2));
        benchmark::ClobberMemory();
    }
}

// The whole frame on the host's workers, as the command packs each output.
void BM_ToPacked(benchmark::State& state)
{
    const mz::Image image = Frame();
    const std::unique_ptr<mz::HostWorld> world = FilledWorld(int(state.range(0)), image);
    mz::PackedPicture packed;
    for (auto _ : state) {
        packed = world->ToPacked(int(state.range(1)), nullptr, std::move(packed));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_StoreRows)->ArgName("depth")->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRows)->ArgName("depth")->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackWorldRows)->ArgNames({"depth", "bits"})->Args({8, 8})->Args({16, 16})->Args({32, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadThenPackRows)->ArgNames({"depth", "bits"})->Args({8, 8})->Args({16, 16})->Args({32, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToPacked)->ArgNames({"depth", "bits"})->Args({8, 8})->Args({16, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
