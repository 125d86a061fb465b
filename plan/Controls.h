// The effect's controls written once, in no host's terms: kinds, names, ranges, defaults, popup
// items and groups, in the order of the parameter indices. Every host adapter reads this table.
#pragma once

#include <cstdint>
#include <string_view>

#include "plan/ParamIndex.h"

namespace mz {

enum class ControlKind : uint8_t { kPopup, kPoint, kSlider, kCheckbox, kGroupStart, kGroupEnd };

// A slider's ranges: `valid_*` bound what the control accepts, `slider_*` what its slider spans.
struct SliderRange {
    float valid_min, valid_max, slider_min, slider_max, dephault;
    int16_t precision;  // decimals shown
    bool percent;       // shown as a percentage
};

// One control. Only the members of its kind are set.
struct Control {
    ControlKind kind;
    int32_t id;                  // stored with projects; never changes
    const char* name;
    bool start_collapsed;        // group start: closed at first
    bool cannot_time_vary;       // the value cannot be animated
    SliderRange slider;          // kSlider
    int16_t choices;             // kPopup: item count, separators included
    int16_t dephault;            // kPopup: 1-based item; kCheckbox: 1 on, 0 off
    const char* text;            // kPopup: items joined by '|'; kCheckbox: the label beside the box
    const char* unit;            // kSlider: what one unit of the value is, for explanations
};

// A popup item that is a separator line: it counts as an item and takes a value.
inline constexpr std::string_view kPopupSeparator = "(-";

namespace controls {

constexpr SliderRange kExpand{0, 30000, 0, 2000, 0, 0, false};
constexpr SliderRange kSeamFeather{0, 10000, 0, 400, 0, 1, false};
constexpr SliderRange kRoughness{0, 100, 0, 100, 0, 1, true};
constexpr SliderRange kRoughnessSize{1, 10000, 4, 400, 60, 1, false};
constexpr SliderRange kTileSize{1, 10000, 5, 400, 100, 1, true};
constexpr SliderRange kSpacing{-10000, 10000, -200, 500, 0, 1, false};
constexpr SliderRange kBrickOffset{-100, 100, -100, 100, 0, 1, true};
constexpr SliderRange kRandomSeed{0, 100000, 0, 1000, 1, 0, false};
constexpr SliderRange kScrollSpeed{-1000000, 1000000, -1000, 1000, 0, 1, false};
constexpr SliderRange kLoopDuration{0.01f, 1000000, 0.1f, 60, 5, 2, false};
constexpr SliderRange kOuterFeather{0, 10000, 0, 500, 0, 1, false};
constexpr SliderRange kBlend{0, 100, 0, 100, 0, 1, true};

constexpr Control Slider(int32_t id, const char* name, const SliderRange& s, const char* unit,
                         bool cannot_time_vary = false) {
    return {ControlKind::kSlider, id, name, false, cannot_time_vary, s, 0, 0, nullptr, unit};
}
constexpr Control Popup(int32_t id, const char* name, int16_t choices, int16_t dephault, const char* items) {
    return {ControlKind::kPopup, id, name, false, false, {}, choices, dephault, items, nullptr};
}
constexpr Control Checkbox(int32_t id, const char* name, const char* label, bool on, bool cannot_time_vary = false) {
    return {ControlKind::kCheckbox, id, name, false, cannot_time_vary, {}, 0, int16_t(on ? 1 : 0), label, nullptr};
}
constexpr Control Point(int32_t id, const char* name) {
    return {ControlKind::kPoint, id, name, false, false, {}, 0, 0, nullptr, nullptr};
}
constexpr Control GroupStart(int32_t id, const char* name, bool collapsed) {
    return {ControlKind::kGroupStart, id, name, collapsed, false, {}, 0, 0, nullptr, nullptr};
}
constexpr Control GroupEnd(int32_t id) { return {ControlKind::kGroupEnd, id, "", false, false, {}, 0, 0, nullptr, nullptr}; }

}  // namespace controls

// Parameters kParamTiling to kParamOutputEnd, in the order they are added. The ids are grouped:
// 1 to 11 the top level, 20 to 31 "Tile Layout", 40 to 45 "Motion", 50 to 55 "Output".
inline constexpr Control kControls[] = {
    controls::Popup(2, "Tiling", 14, 3,
                    "None|(-|Repeat|Mirror Horizontal|Mirror Vertical|Unfold|(-|Checker Rotate 180|"
                    "Checker Rotate 90 CW|Checker Rotate 90 CCW|Rosette|(-|Random Flip|Random Rotate"),
    controls::Point(3, "Shift Center To"),
    controls::Slider(4, "Expand Right", controls::kExpand, "pixels"),
    controls::Slider(5, "Expand Left", controls::kExpand, "pixels"),
    controls::Slider(6, "Expand Down", controls::kExpand, "pixels"),
    controls::Slider(7, "Expand Up", controls::kExpand, "pixels"),
    controls::Slider(8, "Seam Feather", controls::kSeamFeather, "pixels"),
    controls::Popup(9, "Feather Style", 3, 1, "Cross-Fade (Overlap)|Mirror Blend|Fade Out"),
    controls::Slider(10, "Seam Roughness", controls::kRoughness, "percent"),
    controls::Slider(11, "Roughness Size", controls::kRoughnessSize, "pixels"),
    controls::GroupStart(20, "Tile Layout", true),
    controls::Popup(21, "Repeat", 3, 1, "Both Directions|Horizontal Only|Vertical Only"),
    controls::Checkbox(22, "Uniform Scaling", "On", true),
    controls::Slider(23, "Tile Scale", controls::kTileSize, "percent of the layer"),
    controls::Slider(24, "Tile Width", controls::kTileSize, "percent of the layer's width"),
    controls::Slider(25, "Tile Height", controls::kTileSize, "percent of the layer's height"),
    controls::Slider(26, "Horizontal Spacing", controls::kSpacing, "pixels"),
    controls::Slider(27, "Vertical Spacing", controls::kSpacing, "pixels"),
    controls::Slider(28, "Brick Offset", controls::kBrickOffset, "percent of a tile"),
    controls::Popup(29, "Brick Direction", 2, 1, "Rows|Columns"),
    controls::Slider(30, "Random Seed", controls::kRandomSeed, "whole numbers"),
    controls::GroupEnd(31),
    controls::GroupStart(40, "Motion", false),
    controls::Slider(41, "Scroll Speed X", controls::kScrollSpeed, "pixels per second", true),
    controls::Slider(42, "Scroll Speed Y", controls::kScrollSpeed, "pixels per second", true),
    controls::Checkbox(43, "Loop", "Seamless loop", false, true),
    controls::Slider(44, "Loop Duration (sec)", controls::kLoopDuration, "seconds", true),
    controls::GroupEnd(45),
    controls::GroupStart(50, "Output", true),
    controls::Slider(51, "Outer Feather", controls::kOuterFeather, "pixels"),
    controls::Slider(52, "Blend With Original", controls::kBlend, "percent"),
    controls::Popup(53, "Sampling", 3, 1, "Bicubic|Bilinear|Nearest"),
    controls::Checkbox(54, "Show Tile Borders", "On", false),
    controls::GroupEnd(55),
};
static_assert(sizeof(kControls) / sizeof(kControls[0]) == kParamOutputEnd - kParamTiling + 1);

// The control added at parameter index `index` (kParamTiling to kParamOutputEnd).
constexpr const Control& ControlAt(int index) { return kControls[index - kParamTiling]; }

}  // namespace mz
