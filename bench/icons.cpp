// Drawing the whole icon set, as a top bar does on every paint (no cache), and a themed button.

#include <benchmark/benchmark.h>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "ui/icons.h"
#include "ui/themed_controls.h"

namespace {

void iconSet(benchmark::State& state) {
  platform::ui::setHiddenRun(true);
  platform::ui::ensureApplication();
  const float size = static_cast<float>(state.range(0));
  // One row of icons with a margin of 4 pixels on each side: at size 20 the bitmap is 20 * 54 + 8
  // = 1088 wide and 28 high. The 54 is written by hand here and in the item count below, so both
  // must follow the length of iconTable().
  platform::ui::Bitmap bitmap(static_cast<int>(size) * 54 + 8, static_cast<int>(size) + 8);
  platform::ui::Dc dc(bitmap);
  platform::ui::Graphics graphics(dc);
  for (auto _ : state) {
    float x = 4;
    for (const player::IconRow& row : player::iconTable()) {
      // size / 20 scales with the icon: 1 at size 20, 2 at size 40.
      player::drawIcon(graphics, row.name, x, 4, size, size / 20.0f, platform::ui::rgb(230, 230, 230));
      x += size;
    }
    benchmark::DoNotOptimize(bitmap.row(0));
  }
  // An item is one icon, so the reported rate is icons, not whole sets, per second.
  state.SetItemsProcessed(state.iterations() * 54);
}
BENCHMARK(iconSet)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

void themedButton(benchmark::State& state) {
  platform::ui::setHiddenRun(true);
  platform::ui::ensureApplication();
  platform::ui::Bitmap bitmap(120, 40);
  platform::ui::Dc dc(bitmap);
  for (auto _ : state) {
    // uiFont is called inside the loop, so its cost is part of the measured time.
    player::drawThemedButton(dc, {4, 4, 116, 36}, "Open package", player::ButtonKind::primary, {true, false, true, false},
                             1.0f, player::uiFont(1.0f));
    benchmark::DoNotOptimize(bitmap.row(0));
  }
}
BENCHMARK(themedButton)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
