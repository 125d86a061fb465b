// Command-line controls derived from the parameter definitions a plug-in declared.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/EffectApi.h"
#include "standalone/host/HostParams.h"

namespace mz {

// One user-settable parameter as the command line offers it.
struct Control {
    int index = 0;            // parameter index, as the plug-in reads it
    std::string name;         // as the host shows it: "Shift Center To"
    std::string option;       // as the command line spells it: "shift-center-to"
    std::string group;        // enclosing group, empty at the top level
    PF_ParamType type = PF_Param_NO_DATA;
    double valid_min = 0, valid_max = 0;
    double slider_min = 0, slider_max = 0;
    double default_value = 0;  // slider value, popup item, checkbox 0/1
    double default_x = 0, default_y = 0;  // point default, percent of the layer
    int precision = 0;
    bool percent = false;
    bool time_varies = true;
    std::vector<std::string> items;  // popup items; "(-" is a separator
    std::string label;               // checkbox label
};

// A value the user gave that the control cannot take; the message says what was expected.
struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Loop Duration (sec)" -> "loop-duration-sec": lower case, spaces to hyphens, other
// punctuation dropped.
std::string OptionName(std::string_view name);

// The controls among the declared parameters: sliders, popups, checkboxes and points, with the
// group each one sits in.
std::vector<Control> DescribeControls(const ParamStore& params);

// Parses `text` for the control and sets it in the store: a popup takes an item's text (any
// case) or its 1-based number, a checkbox on/off, a slider a number within its valid range, a
// point "X,Y" in full-resolution layer pixels. Throws ControlError.
void ApplyControlValue(const Control& control, std::string_view text, ParamStore& params);

// What the control takes, in one phrase: its kind and range (with the slider's usual range) and
// default, or a popup's items with their numbers and its default; "cannot vary over time" where
// the effect says so. Shared by every listing of the controls.
std::string ControlSummary(const Control& control);

// The kind in one word, as a usage line shows the option's value: NUMBER, CHOICE, ON|OFF, X,Y.
const char* ControlKind(const Control& control);

// "--tile-scale" and the like, in the order of the controls.
std::vector<std::string> OptionNames(const std::vector<Control>& controls);

// One line per control under its group, as the host lists them: type, range, default, items,
// and "(disabled)" where the current UI flags say so.
std::string FormatControls(const std::vector<Control>& controls, const ParamStore& params);

}  // namespace mz
