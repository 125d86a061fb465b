// Command-line controls: names, value parsing and the listing of the declared parameters.
#include "standalone/session/Controls.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

#include "standalone/session/Suggest.h"

namespace mz {
namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Separators stay in a control's item list because they count in the popup's numbering; code that
// lists or matches items has to skip them with this test.
bool IsSeparator(const std::string& item) { return item.rfind("(-", 0) == 0; }

// A whole number or decimal, nothing else: "12", "-3.5", "1e3". Rejects "12px" and "".
bool ParseNumber(std::string_view text, double& out)
{
    text = Trim(text);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale, so the decimal sign is always a point, and it takes no
    // leading "+". It does accept "inf" and "nan", hence the isfinite test. `out` may be changed
    // even when the result is false: "12px" stores 12 before the end check fails.
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::string FormatNumber(double v, int precision)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(std::max(0, precision));
    s << v;
    return s.str();
}

std::string Expected(const Control& c, std::string_view text, const std::string& what)
{
    return "--" + c.option + ": \"" + std::string(text) + "\" is not valid; expected " + what;
}

// The number shown is the position among all items, separators included, which is what ApplyPopup
// accepts: "A", "(-", "B" gives "A" (1), "B" (3). `n` only decides where a comma goes.
std::string PopupChoices(const Control& c)
{
    std::string s;
    int n = 0;
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (IsSeparator(c.items[i])) continue;
        s += (n++ ? ", " : "") + std::string("\"") + c.items[i] + "\" (" + std::to_string(i + 1) + ")";
    }
    return s;
}

void ApplyPopup(const Control& c, std::string_view text, ParamStore& params)
{
    // Item texts are tried before numbers, so an item called "2" is chosen by "2" even when it is
    // not the second one.
    const std::string want = Lower(Trim(text));
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (!IsSeparator(c.items[i]) && Lower(c.items[i]) == want) {
            params.SetPopup(c.index, int(i + 1));
            return;
        }
    }
    double n = 0;
    // The order matters: the value is known to be whole and within 1 to the item count before it
    // is cast and used as an index. "2.0" passes as 2, while "2.5", "0" and a separator's number
    // fall through to the error.
    if (ParseNumber(text, n) && n == std::floor(n) && n >= 1 && n <= double(c.items.size()) &&
        !IsSeparator(c.items[size_t(n) - 1])) {
        params.SetPopup(c.index, int(n));
        return;
    }
    std::vector<std::string> items;
    for (const std::string& item : c.items)
        if (!IsSeparator(item)) items.push_back(item);
    // Separators are left out of the candidates so that none is ever suggested.
    const std::optional<std::string> near = NearestName(Trim(text), items);
    throw ControlError(Expected(c, text, "one of " + PopupChoices(c)) +
                       (near ? "; did you mean \"" + *near + "\"?" : std::string()));
}

void ApplyCheckbox(const Control& c, std::string_view text, ParamStore& params)
{
    const std::string v = Lower(Trim(text));
    if (v == "on" || v == "1" || v == "true" || v == "yes") {
        params.SetCheckbox(c.index, true);
    } else if (v == "off" || v == "0" || v == "false" || v == "no") {
        params.SetCheckbox(c.index, false);
    } else {
        throw ControlError(Expected(c, text, "on or off"));
    }
}

void ApplySlider(const Control& c, std::string_view text, ParamStore& params)
{
    double v = 0;
    // The range is built before parsing because both failures, not a number and out of range,
    // report it.
    const std::string range = "a number from " + FormatNumber(c.valid_min, c.precision) + " to " +
                              FormatNumber(c.valid_max, c.precision);
    if (!ParseNumber(text, v)) throw ControlError(Expected(c, text, range));
    // Both ends are allowed, and a value outside is refused rather than clamped.
    if (v < c.valid_min || v > c.valid_max) throw ControlError(Expected(c, text, range));
    params.SetFloat(c.index, v);
}

void ApplyPoint(const Control& c, std::string_view text, ParamStore& params)
{
    // Splits at the first comma. "1,2,3" is refused because "2,3" is not a number, while "960,
    // 540" works since ParseNumber trims each half.
    const size_t comma = text.find(',');
    double x = 0, y = 0;
    const std::string what = "X,Y in full-resolution layer pixels, for example 960,540";
    if (comma == std::string_view::npos || !ParseNumber(text.substr(0, comma), x) ||
        !ParseNumber(text.substr(comma + 1), y))
        throw ControlError(Expected(c, text, what));
    // 16.16 fixed point holds about +-32767 pixels.
    constexpr double kLimit = 32767.0;
    if (std::fabs(x) > kLimit || std::fabs(y) > kLimit)
        throw ControlError(Expected(c, text, "coordinates between -32767 and 32767"));
    params.SetPoint(c.index, x, y);
}

const char* TypeName(PF_ParamType type)
{
    switch (type) {
    case PF_Param_FLOAT_SLIDER: return "number";
    case PF_Param_POPUP: return "choice";
    case PF_Param_CHECKBOX: return "on/off";
    case PF_Param_POINT: return "point";
    default: return "other";
    }
}

}  // namespace

// A run of spaces gives one hyphen, even with dropped punctuation inside it: in "A / B" the second
// space finds a hyphen already at the end, giving "a-b". Leading and trailing spaces leave none. A
// hyphen in the name is itself dropped, so "X-Y" becomes "xy". A name without letters or digits
// gives an empty string.
std::string OptionName(std::string_view name)
{
    std::string out;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c)) {
            out += char(std::tolower(c));
        } else if (std::isspace(c) && !out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::vector<Control> DescribeControls(const ParamStore& params)
{
    std::vector<Control> controls;
    std::vector<std::string> groups;
    // Parameter 0 is the effect's input layer, so the settable ones start at 1.
    for (int i = 1; i < params.Count(); ++i) {
        const PF_ParamDef& d = params.Def(i);
        if (d.param_type == PF_Param_GROUP_START) {
            // Groups nest, so their names form a stack: a start pushes, an end pops, and a control
            // takes the innermost name.
            groups.push_back(params.Name(i));
            continue;
        }
        if (d.param_type == PF_Param_GROUP_END) {
            // An end without a start is ignored, as pop_back on an empty vector is undefined.
            if (!groups.empty()) groups.pop_back();
            continue;
        }
        Control c;
        c.index = i;
        c.name = params.Name(i);
        c.option = OptionName(c.name);
        c.group = groups.empty() ? std::string() : groups.back();
        c.type = d.param_type;
        // The flag says the opposite of the field, so a clear bit means the value may vary.
        c.time_varies = (d.flags & PF_ParamFlag_CANNOT_TIME_VARY) == 0;
        switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            c.valid_min = d.u.fs_d.valid_min;
            c.valid_max = d.u.fs_d.valid_max;
            c.slider_min = d.u.fs_d.slider_min;
            c.slider_max = d.u.fs_d.slider_max;
            c.default_value = d.u.fs_d.dephault;
            c.precision = d.u.fs_d.precision;
            c.percent = (d.u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT) != 0;
            break;
        case PF_Param_POPUP:
            c.items = params.PopupItems(i);
            c.default_value = d.u.pd.dephault;
            break;
        case PF_Param_CHECKBOX:
            c.label = params.CheckboxLabel(i);
            c.default_value = d.u.bd.dephault;
            break;
        case PF_Param_POINT:
            // The defaults are 16.16 fixed point percentages: 3276800 / 65536 is 50, the middle of
            // the layer.
            c.default_x = d.u.td.x_dephault / 65536.0;
            c.default_y = d.u.td.y_dephault / 65536.0;
            break;
        default:
            // Continues the enclosing loop, not the switch, so push_back is skipped for this row.
            continue;  // the banner row and anything else without a value to set
        }
        controls.push_back(std::move(c));
    }
    return controls;
}

// Each helper calls its setter only after all its checks have passed, so text that is refused
// leaves the store as it was.
void ApplyControlValue(const Control& control, std::string_view text, ParamStore& params)
{
    switch (control.type) {
    case PF_Param_POPUP: return ApplyPopup(control, text, params);
    case PF_Param_CHECKBOX: return ApplyCheckbox(control, text, params);
    case PF_Param_FLOAT_SLIDER: return ApplySlider(control, text, params);
    case PF_Param_POINT: return ApplyPoint(control, text, params);
    default: throw ControlError("--" + control.option + " cannot be set");
    }
}

std::string ControlSummary(const Control& c)
{
    std::ostringstream out;
    out << TypeName(c.type);
    switch (c.type) {
    case PF_Param_FLOAT_SLIDER:
        out << " " << FormatNumber(c.valid_min, c.precision) << " to " << FormatNumber(c.valid_max, c.precision)
            << (c.percent ? " %" : "") << " (slider " << FormatNumber(c.slider_min, c.precision) << " to "
            << FormatNumber(c.slider_max, c.precision) << "), default " << FormatNumber(c.default_value, c.precision);
        break;
    case PF_Param_POPUP:
        out << ": " << PopupChoices(c);
        // The default is 1-based and comes from the plug-in, so it is checked before indexing;
        // outside the list, the phrase is left out.
        if (c.default_value >= 1 && c.default_value <= double(c.items.size()))
            out << "; default \"" << c.items[size_t(c.default_value) - 1] << "\"";
        break;
    case PF_Param_CHECKBOX:
        out << " \"" << c.label << "\", default " << (c.default_value != 0 ? "on" : "off");
        break;
    case PF_Param_POINT:
        // The default is in percent although the value is given in pixels, because the layer's
        // size is not known here.
        out << " X,Y in full-resolution layer pixels, default " << FormatNumber(c.default_x, 0) << " %, "
            << FormatNumber(c.default_y, 0) << " % of the layer";
        break;
    default: break;
    }
    if (!c.time_varies) out << "; cannot vary over time";
    return out.str();
}

const char* ControlKind(const Control& c)
{
    switch (c.type) {
    case PF_Param_FLOAT_SLIDER: return "NUMBER";
    case PF_Param_POPUP: return "CHOICE";
    case PF_Param_CHECKBOX: return "ON|OFF";
    case PF_Param_POINT: return "X,Y";
    default: return "VALUE";
    }
}

std::vector<std::string> OptionNames(const std::vector<Control>& controls)
{
    std::vector<std::string> names;
    for (const Control& c : controls) names.push_back("--" + c.option);
    return names;
}

std::string FormatControls(const std::vector<Control>& controls, const ParamStore& params)
{
    std::ostringstream out;
    std::string group;
    for (const Control& c : controls) {
        // A heading is written whenever the group differs from the previous control's, so a group
        // resumed after a nested one is named again. Controls at the top level before any group
        // get no heading; those after one are set off by a blank line.
        if (c.group != group) {
            group = c.group;
            out << (group.empty() ? std::string("\n") : "\n" + group + "\n");
        }
        // Read from the store on each call rather than kept in Control, so the listing shows the
        // flags as they are now.
        const bool disabled = (params.Def(c.index).ui_flags & PF_PUI_DISABLED) != 0;
        out << "  --" << c.option << "  \"" << c.name << "\", " << ControlSummary(c);
        if (disabled) out << "  (disabled)";
        out << "\n";
    }
    return out.str();
}

}  // namespace mz
