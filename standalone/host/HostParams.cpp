// Parameter store: definitions collected at parameter set-up, values set by index or name.
#include "standalone/host/HostParams.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "standalone/host/HostError.h"

namespace mz {
namespace {

// Keeps empty items, so the result is never empty: "" gives one empty item and "a|" gives two. For
// "Low|High" the first bar is at 3, the next search starts at 4 and finds none, and the rest
// becomes the last item.
std::vector<std::string> SplitItems(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        // When no bar is left the length is huge, and substr cuts it to the end of the text.
        items.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return items;
        start = bar + 1;
    }
}

// Converts to 16.16 by rounding to the nearest step, so 1.5 becomes 98304. Values beyond the range
// are clamped, since converting them to an integer would be undefined: 32768 would need 2^31 and
// gives INT_MAX.
PF_Fixed ToFixed(double v)
{
    const double f = std::round(v * 65536.0);
    if (!(f > double(INT_MIN))) return INT_MIN;  // NaN too
    if (f >= double(INT_MAX)) return INT_MAX;
    return PF_Fixed(f);
}

bool Within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// The range the slider shows must lie within the valid range. A NaN in a bound fails its
// comparison, so such a definition is refused as well.
bool SliderDefOk(const PF_FloatSliderDef& s)
{
    return s.valid_min <= s.valid_max && Within(s.value, s.valid_min, s.valid_max) &&
           Within(s.dephault, s.valid_min, s.valid_max) && s.slider_min >= s.valid_min &&
           s.slider_max <= s.valid_max && s.slider_min <= s.slider_max;
}

std::string Range(const PF_FloatSliderDef& s)
{
    auto text = [](double v) {
        std::string t = std::to_string(v);
        // Trailing zeros go first and then a bare point: "0.500000" becomes "0.5", and
        // "100.000000" becomes "100." and then "100". The point stops the trimming before it
        // reaches the zeros of the whole number.
        t.erase(t.find_last_not_of('0') + 1);
        if (t.back() == '.') t.pop_back();
        return t;
    };
    return text(s.valid_min) + " to " + text(s.valid_max);
}

}  // namespace

ParamStore::ParamStore() { Reset(); }

// Puts the layer back at index 0, so the first parameter an effect adds gets index 1.
void ParamStore::Reset()
{
    records_.clear();
    Record layer;
    layer.def.param_type = PF_Param_LAYER;
    records_.push_back(std::move(layer));
}

// All checks come before the push, so a refused definition leaves the store unchanged.
PF_Err ParamStore::Add(PF_ParamIndex index, const PF_ParamDef& def)
{
    // With three records stored, only -1 and 3 are accepted, which leaves no gaps and replaces
    // nothing.
    if (index != -1 && index != Count()) return PF_Err_INVALID_INDEX;
    if (!std::memchr(def.name, 0, sizeof def.name)) return PF_Err_BAD_CALLBACK_PARAM;
    Record r;
    r.def = def;
    switch (def.param_type) {
    case PF_Param_POPUP: {
        const PF_PopupDef& p = def.u.pd;
        if (!p.u.namesptr) return PF_Err_BAD_CALLBACK_PARAM;
        r.texts = p.u.namesptr;
        // The items are counted from the text itself; once they agree with num_choices, SetPopup
        // can use that field as its upper limit.
        const int items = int(SplitItems(r.texts).size());
        if (p.num_choices != items || p.dephault < 1 || p.dephault > items || p.value < 1 || p.value > items)
            return PF_Err_BAD_CALLBACK_PARAM;
        break;
    }
    case PF_Param_CHECKBOX:
        if (def.u.bd.u.nameptr) r.texts = def.u.bd.u.nameptr;
        break;
    case PF_Param_FLOAT_SLIDER:
        if (!SliderDefOk(def.u.fs_d)) return PF_Err_BAD_CALLBACK_PARAM;
        break;
    case PF_Param_LAYER:
        return PF_Err_BAD_CALLBACK_PARAM;  // the one input layer is the host's
    default:
        break;
    }
    records_.push_back(std::move(r));
    Record& stored = records_.back();
    // Set only after the record has reached its final place: moving a string can move its
    // characters, so a pointer taken from the local record could dangle. It also replaces the
    // effect's own pointer, which need not stay valid after the call.
    if (stored.def.param_type == PF_Param_POPUP) stored.def.u.pd.u.namesptr = stored.texts.c_str();
    // A checkbox added without a label ends up pointing at an empty string, not at null.
    if (stored.def.param_type == PF_Param_CHECKBOX) stored.def.u.bd.u.nameptr = stored.texts.c_str();
    return PF_Err_NONE;
}

const PF_ParamDef& ParamStore::Def(int index) const
{
    if (!Valid(index)) throw HostError("no parameter " + std::to_string(index));
    return records_[size_t(index)].def;
}

std::string ParamStore::Name(int index) const
{
    const PF_ParamDef& d = Def(index);
    return std::string(d.name, strnlen(d.name, sizeof d.name));
}

std::vector<std::string> ParamStore::PopupItems(int index) const
{
    if (Type(index) != PF_Param_POPUP) return {};
    return SplitItems(records_[size_t(index)].texts);
}

std::string ParamStore::CheckboxLabel(int index) const
{
    return Type(index) == PF_Param_CHECKBOX ? records_[size_t(index)].texts : std::string();
}

int ParamStore::Find(std::string_view name) const
{
    if (name.empty()) return -1;
    // Starts past the input layer, and the lowest index wins when two parameters share a name.
    for (int i = 1; i < Count(); ++i)
        if (Name(i) == name) return i;
    return -1;
}

int ParamStore::Index(std::string_view name) const
{
    const int i = Find(name);
    if (i < 0) throw HostError("no parameter named \"" + std::string(name) + "\"");
    return i;
}

// The shared guard of the setters: an index out of range throws from Type, a wrong kind throws
// here, and otherwise the caller gets the stored record to change.
ParamStore::Record& ParamStore::Typed(int index, PF_ParamType type, const char* what)
{
    if (Type(index) != type) throw HostError("\"" + Name(index) + "\" is not " + what);
    return records_[size_t(index)];
}

void ParamStore::SetPopup(int index, int item)
{
    Record& r = Typed(index, PF_Param_POPUP, "a popup");
    // Popup items count from 1, so 0 is refused too.
    if (item < 1 || item > r.def.u.pd.num_choices)
        throw HostError("\"" + Name(index) + "\" has items 1 to " + std::to_string(r.def.u.pd.num_choices));
    r.def.u.pd.value = item;
}

void ParamStore::SetCheckbox(int index, bool on) { Typed(index, PF_Param_CHECKBOX, "a checkbox").def.u.bd.value = on; }

void ParamStore::SetFloat(int index, double value)
{
    Record& r = Typed(index, PF_Param_FLOAT_SLIDER, "a slider");
    const PF_FloatSliderDef& s = r.def.u.fs_d;
    // Checked before the assignment, so a refused value leaves the old one in place.
    if (!Within(value, s.valid_min, s.valid_max))
        throw HostError("\"" + Name(index) + "\" takes values from " + Range(s));
    r.def.u.fs_d.value = value;
}

void ParamStore::ForceFloat(int index, double value) { Typed(index, PF_Param_FLOAT_SLIDER, "a slider").def.u.fs_d.value = value; }

void ParamStore::SetPoint(int index, double x, double y)
{
    Record& r = Typed(index, PF_Param_POINT, "a point");
    if (!std::isfinite(x) || !std::isfinite(y)) throw HostError("\"" + Name(index) + "\" takes finite coordinates");
    r.point_set = true;
    r.point_x = x;
    r.point_y = y;
}

void ParamStore::Point(const Record& r, const ParamGeometry& g, double& x, double& y) const
{
    // A point the user has set is already in layer pixels and does not follow a change of layer
    // size, whereas the default below does.
    if (r.point_set) {
        x = r.point_x, y = r.point_y;
        return;
    }
    // The default is a percentage of the layer, in 16.16.
    x = r.def.u.td.x_dephault / 65536.0 / 100.0 * g.layer_width;
    // For example, 3276800 is 50.0 in 16.16, that is 50 percent; on a layer 1080 pixels high it
    // gives 540.
    y = r.def.u.td.y_dephault / 65536.0 / 100.0 * g.layer_height;
}

void ParamStore::PointValue(int index, const ParamGeometry& g, double& x, double& y) const
{
    if (Type(index) != PF_Param_POINT) throw HostError("\"" + Name(index) + "\" is not a point");
    Point(records_[size_t(index)], g, x, y);
}

PF_ParamDef ParamStore::Checkout(int index, const ParamGeometry& g) const
{
    // Works on a copy, so the scaling never reaches the store and repeated checkouts at different
    // resolutions do not add up.
    PF_ParamDef def = Def(index);
    if (def.param_type == PF_Param_POINT) {
        double x, y;
        Point(records_[size_t(index)], g, x, y);
        // A point at x = 960 rendered at half resolution (ds_x 0.5) becomes 480, stored as
        // 31457280.
        def.u.td.x_value = ToFixed(x * g.ds_x);
        def.u.td.y_value = ToFixed(y * g.ds_y);
    }
    return def;
}

void ParamStore::SetUiFlags(int index, PF_ParamUIFlags flags)
{
    if (!Valid(index)) throw HostError("no parameter " + std::to_string(index));
    records_[size_t(index)].def.ui_flags = flags;
}

}  // namespace mz
