// The controls as frei0r hosts see them: the parameter list, and one instance's values in it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/api/EffectApi.h"
#include "plan/Controls.h"
#include "plan/RenderPlan.h"

namespace mz {

// One frei0r parameter: the control it sets, its frei0r type (F0R_PARAM_*) and its explanation.
struct FreiParam {
    int index;  // a ParamIndex
    int type;
    std::string explanation;
};

// Every control except the banner, the groups and the four Expand controls (the output is the
// frame's own size), in the order of the controls. Built once; safe from any thread.
const std::vector<FreiParam>& FreiParams();

// A slider's control value for a frei0r value: 0 to 1 spans the slider's range, beyond it the
// line goes on to the valid range, where it is clamped. Kept to a millionth of the control's
// unit, so that a value written with a few decimals is the number the command reads from the
// same decimals. NaN gives the default.
double SliderFromFrei(const SliderRange& s, double f);
// The frei0r value of a slider's control value.
double FreiFromSlider(const SliderRange& s, double v);

// A popup item (1-based) from its text in any case or its number; 0 when it names none or a
// separator.
int PopupItemFromText(const Control& c, const std::string& text);
// The text of item `item` (1-based) of a popup, alive for the whole process.
const char* PopupItemText(const Control& c, int item);

// The values of one instance, in control units: what f0r_set_param_value and
// f0r_get_param_value read and write, and what a render reads as the host's parameters.
class FreiSettings {
public:
    FreiSettings();

    // `param` is an index into FreiParams(); `value` points to the frei0r type of that parameter
    // (a double, an f0r_param_position_t, or a char* for a string). Out-of-range numbers are
    // clamped, NaN gives the default, an unknown popup text keeps the value (and is logged).
    void Set(int param, const void* value);
    void Get(int param, void* value) const;

    // Parameter definitions 0 to kParamCount - 1 carrying these values, as ReadParams reads
    // them, for a frame of `width` x `height` pixels: the point in 16.16 layer pixels.
    void Fill(int width, int height, std::array<PF_ParamDef, kParamCount>& defs) const;

private:
    // By parameter index: a slider's value, a popup's 1-based item, a checkbox's 0 or 1, the
    // point's x as a fraction of the frame's width.
    std::array<double, kParamCount> value_{};
    double point_y_ = 0.5;  // the point's y as a fraction of the frame's height
};

}  // namespace mz
