// The frei0r parameter list and the conversions between frei0r values and control values.
#include "frei0r/FreiParams.h"

// frei0r.h declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/Log.h"

namespace mz {
namespace {

// Popup items one by one, separators included, for every popup of the table.
struct PopupItems {
    // Indexed by control index, so controls that aren't popups keep an empty vector. Item number n
    // sits at n - 1, and separators take up a number too, so the positions match the control's own
    // values.
    std::array<std::vector<std::string>, kParamCount> items;
};

// Built on first use and never changed afterwards, so the strings keep their addresses and
// PopupItemText can hand out pointers into them. A text of "A|B|C" gives three items; the last one
// is taken when no bar is left.
const PopupItems& Items() {
    static const PopupItems all = [] {
        PopupItems p;
        for (int i = kParamTiling; i <= kParamOutputEnd; ++i) {
            const Control& c = ControlAt(i);
            if (c.kind != ControlKind::kPopup) continue;
            std::string_view rest(c.text);
            for (;;) {
                const size_t bar = rest.find('|');
                p.items[size_t(i)].emplace_back(rest.substr(0, bar));
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
        }
        return p;
    }();
    return all;
}

// Works by address: `c` must be the element inside kControls itself, since a copy would give a
// meaningless index.
int IndexOf(const Control& c) { return int(&c - kControls) + kParamTiling; }

bool IsSeparator(const std::string& item) { return item == kPopupSeparator; }

// ASCII letters only, so matching does not change with the host's locale.
char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; }

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A control's number as the table gives it (single precision), shortest, never in exponents.
std::string Number(float v) {
    char text[48];
    // to_chars writes no terminating zero, so the returned end pointer is what bounds the string.
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

// A frei0r value to six significant digits, for the explanations.
std::string Frei(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Runs while the list in FreiParams() is being built, so nothing called from here may call
// FreiParams() in turn.
std::string Explain(const Control& c) {
    switch (c.kind) {
    case ControlKind::kSlider: {
        const SliderRange& s = c.slider;
        return std::string(c.unit) + ": 0 to 1 spans " + Number(s.slider_min) + " to " + Number(s.slider_max) +
               "; values beyond go on to " + Number(s.valid_min) + " to " + Number(s.valid_max) + " (" +
               Frei(FreiFromSlider(s, s.valid_min)) + " to " + Frei(FreiFromSlider(s, s.valid_max)) +
               "); default " + Frei(FreiFromSlider(s, s.dephault)) + " (" + Number(s.dephault) + ")";
    }
    case ControlKind::kPopup: {
        std::string text = "one of ";
        bool first = true;
        for (const std::string& item : Items().items[size_t(IndexOf(c))]) {
            if (IsSeparator(item)) continue;
            text += (first ? "\"" : ", \"") + item + "\"";
            first = false;
        }
        return text + " (any case); default \"" + PopupItemText(c, c.dephault) + "\"";
    }
    case ControlKind::kCheckbox:
        // A label of its own says what the box does; "On" says nothing more than the name.
        return (std::string_view(c.text) == "On" ? std::string() : std::string(c.text) + ": ") + "on or off; default " +
               (c.dephault ? "on" : "off");
    case ControlKind::kPoint:
        return "where the tile's centre goes, in fractions of the frame's width and height (0 to 1 "
               "spans the frame); default 0.5, 0.5 (the centre)";
    default:
        return "";
    }
}

// Fixes what the host's value pointer refers to in Set and Get: the two switches there must agree
// with this one.
int FreiType(ControlKind kind) {
    switch (kind) {
    case ControlKind::kPopup: return F0R_PARAM_STRING;
    case ControlKind::kPoint: return F0R_PARAM_POSITION;
    case ControlKind::kCheckbox: return F0R_PARAM_BOOL;
    default: return F0R_PARAM_DOUBLE;
    }
}

// Controls left out here get no frei0r number, but they keep the default from the FreiSettings
// constructor and Fill still passes it on.
bool Offered(int index) {
    const ControlKind kind = ControlAt(index).kind;
    if (kind == ControlKind::kGroupStart || kind == ControlKind::kGroupEnd) return false;
    return index < kParamExpandRight || index > kParamExpandUp;
}

// 16.16 fixed point as the host stores a point, rounded and held to the type's range.
PF_Fixed ToFixed(double px) {
    const double f = std::round(px * 65536.0);
    // Written as a negated comparison so that NaN, for which every comparison is false, ends here
    // too and never reaches the cast.
    if (!(f > double(INT_MIN))) return INT_MIN;
    // 32768 pixels times 65536 is 2^31, one more than the type holds, so a point at the far edge
    // of the largest frame is held here.
    if (f >= double(INT_MAX)) return INT_MAX;
    return PF_Fixed(f);
}

}  // namespace

const std::vector<FreiParam>& FreiParams() {
    // A parameter's frei0r number is its position in this list, not its control index, so changing
    // what Offered lets through renumbers the parameters after it. The list lives on because the
    // host is given pointers into its explanations.
    static const std::vector<FreiParam> params = [] {
        std::vector<FreiParam> list;
        for (int i = kParamTiling; i <= kParamOutputEnd; ++i)
            if (Offered(i)) list.push_back({i, FreiType(ControlAt(i).kind), Explain(ControlAt(i))});
        return list;
    }();
    return params;
}

double SliderFromFrei(const SliderRange& s, double f) {
    // std::clamp would let NaN through, as it compares false with both limits.
    if (std::isnan(f)) return s.dephault;
    const double span = double(s.slider_max) - double(s.slider_min);
    // `f` is not held to 0 to 1: on a slider from 0 to 200, 0.5 gives 100 and 3 gives 600, which
    // stands if the valid range reaches that far.
    double v = double(s.slider_min) + f * span;
    // Rounding to six decimals drops the noise of the multiplication: 0.1 on a slider from 0 to 3
    // comes out as 0.30000000000000004 and is stored as 0.3.
    if (std::isfinite(v)) v = std::round(v * 1e6) / 1e6;
    return std::clamp(v, double(s.valid_min), double(s.valid_max));
}

// The inverse of SliderFromFrei, apart from its rounding and clamping. The slider's two ends must
// differ. On a slider from 0 to 200, the value 600 gives 3.
double FreiFromSlider(const SliderRange& s, double v) {
    return (v - double(s.slider_min)) / (double(s.slider_max) - double(s.slider_min));
}

// Returns the item's number counted from 1, or 0 for no match. Names are tried before numbers, so
// an item whose name is itself a number wins over the position. With "A", a separator and "B", the
// text "b" gives 3 and "2" gives 0.
int PopupItemFromText(const Control& c, const std::string& text) {
    const std::vector<std::string>& items = Items().items[size_t(IndexOf(c))];
    const std::string_view want = Trim(text);
    for (size_t i = 0; i < items.size(); ++i)
        if (!IsSeparator(items[i]) && SameText(items[i], want)) return int(i + 1);
    // A whole number naming an item, as the command takes it.
    const std::string digits(want);
    char* end = nullptr;
    // `end` stays null for empty text, and must reach the terminator, so "2x" is refused. A number
    // too large for long comes back as its limit and fails the range check.
    const long n = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= long(items.size()) && !IsSeparator(items[size_t(n - 1)]))
        return int(n);
    return 0;
}

const char* PopupItemText(const Control& c, int item) {
    const std::vector<std::string>& items = Items().items[size_t(IndexOf(c))];
    return item >= 1 && item <= int(items.size()) ? items[size_t(item - 1)].c_str() : "";
}

// Covers the controls that are not offered as well, since Fill reads every one of them.
FreiSettings::FreiSettings() {
    for (int i = kParamTiling; i <= kParamOutputEnd; ++i) {
        const Control& c = ControlAt(i);
        switch (c.kind) {
        case ControlKind::kSlider: value_[size_t(i)] = c.slider.dephault; break;
        case ControlKind::kPopup:
        case ControlKind::kCheckbox: value_[size_t(i)] = c.dephault; break;
        case ControlKind::kPoint: value_[size_t(i)] = 0.5; break;
        default: break;
        }
    }
}

// `param` is the frei0r number, translated to a control index through the list. `value` carries no
// type of its own: it must point to what FreiType announced for that parameter.
void FreiSettings::Set(int param, const void* value) {
    const std::vector<FreiParam>& params = FreiParams();
    if (param < 0 || size_t(param) >= params.size() || !value) return;
    const int index = params[size_t(param)].index;
    const Control& c = ControlAt(index);
    double& v = value_[size_t(index)];
    switch (c.kind) {
    case ControlKind::kSlider: v = SliderFromFrei(c.slider, *static_cast<const double*>(value)); break;
    case ControlKind::kCheckbox: {
        const double f = *static_cast<const double*>(value);
        v = std::isnan(f) ? c.dephault : f >= 0.5 ? 1 : 0;
        break;
    }
    case ControlKind::kPoint: {
        const auto& p = *static_cast<const f0r_param_position_t*>(value);
        // The x goes in the control's own slot and the y in point_y_, of which there is one per
        // object, so the scheme holds for a single point control. Values outside 0 to 1 are kept,
        // which puts the centre outside the frame.
        v = std::isnan(p.x) ? 0.5 : p.x;
        point_y_ = std::isnan(p.y) ? 0.5 : p.y;
        break;
    }
    case ControlKind::kPopup: {
        // For a string the host passes the address of its char pointer, hence the second level of
        // indirection.
        const char* text = *static_cast<const char* const*>(value);
        if (!text) return;
        if (const int item = PopupItemFromText(c, text)) {
            v = item;
        } else {
            Log("frei0r: \"%.80s\" is no item of \"%s\"; it stays \"%s\"", text, c.name, PopupItemText(c, int(v)));
        }
        break;
    }
    default: break;
    }
}

// Values read back as they are stored, so a slider set beyond its valid range returns the limit. A
// popup's text belongs to the static item table and the caller must not free it.
void FreiSettings::Get(int param, void* value) const {
    const std::vector<FreiParam>& params = FreiParams();
    if (param < 0 || size_t(param) >= params.size() || !value) return;
    const int index = params[size_t(param)].index;
    const Control& c = ControlAt(index);
    const double v = value_[size_t(index)];
    switch (c.kind) {
    case ControlKind::kSlider: *static_cast<double*>(value) = FreiFromSlider(c.slider, v); break;
    case ControlKind::kCheckbox: *static_cast<double*>(value) = v; break;
    case ControlKind::kPoint: *static_cast<f0r_param_position_t*>(value) = {v, point_y_}; break;
    case ControlKind::kPopup:
        *static_cast<const char**>(value) = PopupItemText(c, int(v));
        break;
    default: break;
    }
}

void FreiSettings::Fill(int width, int height, std::array<PF_ParamDef, kParamCount>& defs) const {
    // Clears what an earlier call left, so entries that hold no value, such as group markers, are
    // zero.
    for (PF_ParamDef& def : defs) def = PF_ParamDef{};
    for (int i = kParamTiling; i <= kParamOutputEnd; ++i) {
        const Control& c = ControlAt(i);
        PF_ParamDef& def = defs[size_t(i)];
        const double v = value_[size_t(i)];
        switch (c.kind) {
        case ControlKind::kSlider: def.u.fs_d.value = v; break;
        // Item numbers and 0 or 1 are exact in a double, so the conversion loses nothing.
        case ControlKind::kPopup: def.u.pd.value = A_long(v); break;
        case ControlKind::kCheckbox: def.u.bd.value = A_long(v); break;
        case ControlKind::kPoint:
            // Fractions become pixels only here, where the frame size is known: 0.5 of a width of
            // 1920 is 960 pixels, stored as 62914560.
            def.u.td.x_value = ToFixed(v * width);
            def.u.td.y_value = ToFixed(point_y_ * height);
            break;
        default: break;
        }
    }
}

}  // namespace mz
