// The standalone host's store of the effect's parameters: definitions, values, UI state.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/EffectApi.h"

namespace mz {

// Layer geometry a parameter's value depends on: a point is kept in full-resolution layer
// pixels and reaches the effect scaled to the render's resolution.
struct ParamGeometry {
    int layer_width = 0;  // full resolution
    int layer_height = 0;
    double ds_x = 1;      // render pixels per full-resolution pixel
    double ds_y = 1;
};

// The parameters in index order; index 0 is the input layer, which the host adds itself. The
// store keeps its own copies of every text a definition points at.
class ParamStore {
public:
    ParamStore();

    // Forgets everything but the input layer.
    void Reset();

    // Takes a definition from add_param: index -1 appends (so does the next free index).
    // PF_Err_INVALID_INDEX for any other index, PF_Err_BAD_CALLBACK_PARAM for a definition the
    // host cannot show (unterminated name, popup items that do not match their count, a
    // default outside its item or value range).
    PF_Err Add(PF_ParamIndex index, const PF_ParamDef& def);

    int Count() const { return int(records_.size()); }
    bool Valid(int index) const { return index >= 0 && index < Count(); }

    // The stored definition (point values as declared; see Checkout for what the effect sees).
    // Text pointers point into the store. Throws HostError for an index out of range.
    const PF_ParamDef& Def(int index) const;
    PF_ParamType Type(int index) const { return Def(index).param_type; }
    std::string Name(int index) const;
    std::vector<std::string> PopupItems(int index) const;
    std::string CheckboxLabel(int index) const;

    // Index of the parameter with this exact name, or -1. Unnamed parameters never match.
    int Find(std::string_view name) const;
    // As Find, but throws HostError when there is none.
    int Index(std::string_view name) const;

    // Values as a user sets them in the host; each throws HostError for the wrong type or a
    // value the control does not accept (a popup item out of range, a slider value outside its
    // valid range or not finite).
    void SetPopup(int index, int item);
    void SetCheckbox(int index, bool on);
    void SetFloat(int index, double value);
    void SetPoint(int index, double x, double y);  // full-resolution layer pixels
    void SetPopup(std::string_view name, int item) { SetPopup(Index(name), item); }
    void SetCheckbox(std::string_view name, bool on) { SetCheckbox(Index(name), on); }
    void SetFloat(std::string_view name, double value) { SetFloat(Index(name), value); }
    void SetPoint(std::string_view name, double x, double y) { SetPoint(Index(name), x, y); }

    // A float slider's value stored as given, unchecked: for values no user could enter.
    void ForceFloat(int index, double value);

    // A point's value in full-resolution layer pixels: its default is a percentage of the layer.
    void PointValue(int index, const ParamGeometry& g, double& x, double& y) const;

    // The definition as the effect receives it at checkout: points in layer render pixels.
    PF_ParamDef Checkout(int index, const ParamGeometry& g) const;

    // Applies an effect's PF_UpdateParamUI: only the UI flags change, never the value.
    void SetUiFlags(int index, PF_ParamUIFlags flags);

private:
    struct Record {
        PF_ParamDef def{};
        std::string texts;  // the popup's items or the checkbox's label
        bool point_set = false;
        double point_x = 0, point_y = 0;
    };

    Record& Typed(int index, PF_ParamType type, const char* what);
    void Point(const Record& r, const ParamGeometry& g, double& x, double& y) const;

    std::deque<Record> records_;  // elements never move, so text pointers into them stay valid
};

}  // namespace mz
