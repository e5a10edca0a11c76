// The volume renderer: frames per second of a 512×512 maximum-intensity projection of a 256³ 16-bit volume
// (three cameras, interactive and full quality) by the renderer's own choice of caster and by the Vulkan
// program forced, the CPU reference caster on the same frame (double precision, rows on the TBB pool), and
// the upload of the largest accepted volume (512×512×256 samples, 256 MiB of floats; 512³ is past the
// source-data limit) against a memcpy of its bytes.
//
// The device is lavapipe where there is no GPU: the renderer then casts on the host's cores (the TBB pool),
// and the forced Vulkan program runs on lavapipe's threads (LP_NUM_THREADS sets their count).
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "de-zuzora/tests/reference_raycast.hpp"
#include "de-zuzora/tests/volume_fixture.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace {

using namespace zuzora;

// One channel of smooth 16-bit whole numbers, so the upload chooses the byte atlas.
testing::TestVolume volume_256() {
  testing::TestVolume v = testing::blob_volume(256, 256, 256, {1.0f, 1.0f, 1.0f}, true, 60000);
  v.samples.resize(1), v.luts.resize(1), v.surfaces.resize(1);
  v.windows = {{500.0f, 40000.0f}};
  v.luts[0] = testing::ramp_lut(255, 255, 255);
  return v;
}

const testing::TestVolume& shared_volume() {
  static const testing::TestVolume v = volume_256();
  return v;
}

VolumeRenderer make_renderer(bool device_program) {
  auto made = create_native_renderer();
  if (!made) std::abort();
  if (device_program) made->set_host_casting(false);
  return std::move(*made);
}

VolumeRenderer& renderer() {
  static VolumeRenderer r = make_renderer(false);
  return r;
}

VolumeRenderer& device_program_renderer() {
  static VolumeRenderer r = make_renderer(true);
  return r;
}

const Camera cameras[] = {Camera{}, Camera{std::nullopt, 0.6f, -0.4f, 1.0f, {0, 0}},
                          Camera{std::nullopt, 2.1f, 0.9f, 1.6f, {0, 0}}};

void BM_GpuMip512(benchmark::State& state) {
  VolumeRenderer& r = state.range(2) == 1 ? device_program_renderer() : renderer();
  if (!upload_volume_texture(r, shared_volume().input())) {
    state.SkipWithError("upload failed");
    return;
  }
  const Camera& camera = cameras[state.range(0)];
  const auto quality = static_cast<RenderQuality>(state.range(1));
  for (auto _ : state) {
    auto frame = render_volume_frame(r, false, camera, 512, 512, quality);
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(quality == full_quality ? "full quality" : "interactive") +
                 (r.casts_on_host() ? ", host caster" : ", Vulkan program"));
  r.release_volume();
}

void BM_CpuReferenceMip512(benchmark::State& state) {
  const testing::RefVolume ref = shared_volume().reference();
  const Camera& camera = cameras[state.range(0)];
  const bool full = state.range(1) == full_quality;
  std::vector<std::uint8_t> rgba(512 * 512 * 4);
  for (auto _ : state) {
    const testing::RefCaster caster(ref, testing::reference_view(camera), 512, 512, false, full);
    tbb::parallel_for(tbb::blocked_range<int>(0, 512, 4), [&](const tbb::blocked_range<int>& rows) {
      caster.render_rows(rows.begin(), rows.end(), rgba.data());
    });
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The largest accepted upload: 512 × 512 × 256 samples in one channel.
std::shared_ptr<std::vector<float>> upload_samples(bool whole_numbers) {
  auto samples = std::make_shared<std::vector<float>>(512ull * 512 * 256);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples->size()), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      (*samples)[i] = static_cast<float>((i * 2654435761u) >> 16 & 0xffff) + (whole_numbers ? 0.0f : 0.5f);
  });
  return samples;
}

void BM_Upload512x512x256(benchmark::State& state) {
  VolumeRenderer& r = renderer();
  const auto samples = upload_samples(state.range(0) == 1);
  for (auto _ : state) {
    VolumeInput input;
    input.x = 512, input.y = 512, input.z = 256;
    input.channels.push_back(VolumeChannel{samples, testing::ramp_lut(255, 255, 255), 0, 65535});
    auto up = upload_volume_texture(r, std::move(input));
    if (!up) state.SkipWithError(up.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples->size() * 4));
  state.SetLabel(r.uploaded_storage() == SampleStorage::ByteAtlas ? "byte atlas" : "float texture");
  r.release_volume();
}

void BM_Memcpy512x512x256(benchmark::State& state) {
  const auto samples = upload_samples(true);
  std::vector<float> copy(samples->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), samples->data(), samples->size() * 4);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples->size() * 4));
}

}  // namespace

// Arguments: camera (0 axis-aligned, 1 and 2 oblique), quality (1 interactive, 2 full), caster (0 the
// renderer's choice, 1 the Vulkan program).
BENCHMARK(BM_GpuMip512)
    ->ArgsProduct({{0, 1, 2}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CpuReferenceMip512)
    ->Args({1, 1})
    ->Args({1, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Argument: 1 whole numbers (byte atlas), 0 fractions (float texture).
BENCHMARK(BM_Upload512x512x256)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy512x512x256)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
