// Tests of the banner's events: hot zones, clicks, the pointer, and drawing through the host's suites.
#include "host/banner/BannerEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/About.h"
#include "host/Entry.h"
#include "host/banner/BannerImage.h"
#include "host/banner/BannerLayout.h"
#include "platform/OpenUrl.h"

namespace mz {
namespace {

// ---------------------------------------------------------------------------------------------
// The addresses handed to the system while a recorder lives; nothing is opened.

class OpenRecorder {
public:
    // The hooks are plain function pointers with no room for context, so the constructor publishes
    // this instance in current_ first and only then installs Record. From that point a call can
    // find where to store its address.
    OpenRecorder() {
        current_ = this;
#if defined(_WIN32)
        previous_ = ReplaceShellExecute(&Record);
#else
        previous_ = ReplaceRunProgram(&Record);
#endif
    }
    // Undoes the constructor in reverse: the earlier function goes back before current_ is
    // cleared, so Record is no longer installed when its target pointer becomes null.
    ~OpenRecorder() {
#if defined(_WIN32)
        ReplaceShellExecute(previous_);
#else
        ReplaceRunProgram(previous_);
#endif
        current_ = nullptr;
    }
    // A copy's destructor would put the earlier function back and clear current_ while the first
    // recorder was still in use.
    OpenRecorder(const OpenRecorder&) = delete;
    OpenRecorder& operator=(const OpenRecorder&) = delete;

    std::vector<std::string> opened;

private:
#if defined(_WIN32)
    // Has the parameter list of ShellExecute, where the address is passed as the file, the third
    // argument. The window, verb, parameters, directory and show mode are ignored.
    static intptr_t Record(void*, const wchar_t*, const wchar_t* file, const wchar_t*, const wchar_t*, int) {
        std::string narrow;
        for (const wchar_t* c = file; *c; ++c) narrow += char(*c);  // the maker's address is ASCII
        current_->opened.push_back(narrow);
        // ShellExecute reports success with a value above 32, so 42 tells the caller that the
        // address was opened.
        return 42;
    }
    ShellExecuteFunc previous_ = nullptr;
#else
    // By convention argv[0] is the program, so the address is expected as the first argument after
    // it. The caller must pass at least one argument.
    static int Record(char* const argv[]) {
        current_->opened.push_back(argv[1]);
        return 0;
    }
    RunProgramFunc previous_ = nullptr;
#endif
    // Holds one recorder at a time: a second one would take over the calls, and its destructor
    // would leave this null.
    static inline OpenRecorder* current_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// A host with the drawing, custom UI and app suites, recording every call in order.

struct DrawingHost {
    // Suites on offer; every one by default.
    std::set<std::pair<std::string, int32_t>> offered = {
        {kPFEffectCustomUISuite, 1}, {kDRAWBOT_DrawSuite, 1}, {kDRAWBOT_SupplierSuite, 1},
        {kDRAWBOT_SurfaceSuite, 2}, {kDRAWBOT_SurfaceSuite, 1}, {kPFAppSuite, 1}};
    // Outcomes of the calls.
    SPErr reference_err = 0;
    // Separate from reference_err because the call can report success and still hand back null;
    // the handler has to check both.
    bool null_reference = false;
    SPErr supplier_err = 0;
    SPErr surface_err = 0;
    std::optional<bool> prefers_bgra = true;  // nothing: the call fails
    std::optional<float> screen_scale = 1.0f;  // nothing: the call fails
    SPErr push_err = 0;
    SPErr transform_err = 0;
    SPErr new_image_err = 0;
    bool throw_in_clip = false;
    // Answers of AppGetColor by colour type; a type absent from the map makes that call fail.
    // Channels run up to 65535, so 52000 reaches the banner as 52000 / 65535, about 0.79.
    std::map<PF_App_ColorType, PF_App_Color> colors = {
        {1000, {9000, 9000, 9000}}, {2, {52000, 52000, 52000}}, {55, {20000, 40000, 65535}}};

    // What happened, in order.
    std::vector<std::string> suites;  // "+name v" and "-name v"
    // Kept apart from the suite log so that a test can compare the drawing sequence alone. The
    // supplier, surface, byte order and colour queries leave no entry here.
    std::vector<std::string> calls;
    std::vector<uint8_t> image;  // the pixels handed to NewImageFromBuffer
    int image_width = 0;
    int image_height = 0;
    // Starts at a value that none of the tests expects, so a layout that was not set by NewImage
    // shows up as a mismatch. The origin below starts at -1 for the same reason.
    DRAWBOT_PixelLayout layout = -1;
    DRAWBOT_PointF32 origin{-1, -1};

    // Tests put the address of this member in pica_basicP, so the host object must outlive the
    // events sent through it. Both functions are static and find the host through current.
    SPBasicSuite basic{Acquire, Release};

    // The newest host receives the calls. When it dies, current becomes null and does not go back
    // to an older host, so a test that makes hosts of its own cannot draw through the fixture's
    // host afterwards.
    DrawingHost() { current = this; }
    ~DrawingHost() { current = nullptr; }
    DrawingHost(const DrawingHost&) = delete;
    DrawingHost& operator=(const DrawingHost&) = delete;

    // Every suite acquired was given back, and in the reverse order of acquisition.
    void ExpectSuitesGivenBackInReverse() const {
        // Replays the log as a stack. "+A 1", "+B 1", "-B 1", "-A 1" ends empty and passes; "-A 1"
        // straight after "+B 1" fails because B is on top. The sign is cut off so that both kinds
        // of entry compare equal.
        std::vector<std::string> held;
        for (const std::string& s : suites) {
            if (s[0] == '+') {
                held.push_back(s.substr(1));
                continue;
            }
            // Guards the back() and pop_back() below, which are undefined on an empty vector. A
            // failed ASSERT leaves this function only, not the calling test.
            ASSERT_FALSE(held.empty()) << "released without being held: " << s;
            EXPECT_EQ(held.back(), s.substr(1));
            held.pop_back();
        }
        EXPECT_TRUE(held.empty()) << held.size() << " suites kept";
    }

    static inline DrawingHost* current = nullptr;
    static DrawingHost& H() { return *current; }
    // Builds one line of the suite log, for example "+PF AE App Suite 1". The tests compare these
    // strings literally, so the format must stay as it is.
    static std::string Entry(char sign, const char* name, int32_t version) {
        std::ostringstream s;
        s << sign << name << ' ' << version;
        return s.str();
    }

    // Looks up name and version as a pair, so version 2 of a suite can be refused while version 1
    // is still offered. A refused request returns a null suite and leaves no log entry, since
    // there is nothing to give back.
    static SPErr Acquire(const char* name, int32_t version, const void** suite) {
        *suite = nullptr;
        if (!H().offered.count({name, version})) return 1;
        const std::string n = name;
        // The suites reach the handler as untyped pointers, so each name must lead to the table of
        // its own type. The two surface tables differ in type, which is why one arm of the
        // conditional needs the cast to a void pointer.
        if (n == kPFEffectCustomUISuite) *suite = &kCustomUi;
        else if (n == kDRAWBOT_DrawSuite) *suite = &kDraw;
        else if (n == kDRAWBOT_SupplierSuite) *suite = &kSupplier;
        else if (n == kDRAWBOT_SurfaceSuite) *suite = version == 2 ? static_cast<const void*>(&kSurface2) : &kSurface1;
        else if (n == kPFAppSuite) *suite = &kApp;
        H().suites.push_back(Entry('+', name, version));
        return 0;
    }
    // Accepts any release, even of a suite that was not acquired; ExpectSuitesGivenBackInReverse
    // judges the order afterwards.
    static SPErr Release(const char* name, int32_t version) {
        H().suites.push_back(Entry('-', name, version));
        return 0;
    }

    // The four handles are made-up addresses that must not be dereferenced. Their values differ,
    // so a callback that is given the wrong handle fails its comparison.
    static DRAWBOT_DrawRef Drawing() { return reinterpret_cast<DRAWBOT_DrawRef>(0xD0); }
    static DRAWBOT_SupplierRef Supplier() { return reinterpret_cast<DRAWBOT_SupplierRef>(0x5A); }
    static DRAWBOT_SurfaceRef SurfaceRef() { return reinterpret_cast<DRAWBOT_SurfaceRef>(0x5F); }
    static DRAWBOT_ImageRef Image() { return reinterpret_cast<DRAWBOT_ImageRef>(0x1A); }

    // Logs before the outcome is decided, so a refused or null reference still leaves "reference"
    // as evidence that it was asked for. The expected context is the one that Event puts into each
    // event.
    static PF_Err GetDrawingReference(const PF_ContextH context, DRAWBOT_DrawRef* ref) {
        EXPECT_EQ(context, reinterpret_cast<PF_ContextH>(0xC0));
        H().calls.push_back("reference");
        *ref = H().null_reference ? nullptr : Drawing();
        // The reference has been filled in even when an error is returned, so a handler that looks
        // only at the pointer would go on drawing. GetSupplier and GetSurface behave the same way.
        return H().reference_err;
    }
    static SPErr GetSupplier(DRAWBOT_DrawRef ref, DRAWBOT_SupplierRef* out) {
        EXPECT_EQ(ref, Drawing());
        *out = Supplier();
        return H().supplier_err;
    }
    static SPErr GetSurface(DRAWBOT_DrawRef ref, DRAWBOT_SurfaceRef* out) {
        EXPECT_EQ(ref, Drawing());
        *out = SurfaceRef();
        return H().surface_err;
    }
    static SPErr PrefersBgra(DRAWBOT_SupplierRef s, DRAWBOT_Boolean* out) {
        EXPECT_EQ(s, Supplier());
        // On failure the output is left untouched, so the handler has to supply its own answer,
        // which the byte order test expects to be B, G, R, A.
        if (!H().prefers_bgra) return 5;
        *out = *H().prefers_bgra;
        return 0;
    }
    // Records size, row length, layout and pixels before it decides to fail, so a refused image
    // can be inspected too.
    static SPErr NewImage(DRAWBOT_SupplierRef s, int w, int h, int row_bytes, DRAWBOT_PixelLayout pl, const void* data,
                          DRAWBOT_ImageRef* out) {
        EXPECT_EQ(s, Supplier());
        DrawingHost& host = H();
        host.calls.push_back("new " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(row_bytes));
        host.image_width = w, host.image_height = h, host.layout = pl;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the pixels so that they can be compared after the handler has returned and its
        // buffer may be gone. The buffer must hold row_bytes * h bytes: 1048 * 46 = 48208 for the
        // 1x banner.
        host.image.assign(bytes, bytes + size_t(row_bytes) * size_t(h));
        // A refusal leaves the output unset, and the handler must then neither draw nor release an
        // image.
        if (host.new_image_err) return host.new_image_err;
        *out = Image();
        return 0;
    }
    static SPErr ReleaseObject(DRAWBOT_ObjectRef obj) {
        EXPECT_EQ(obj, Image());
        H().calls.push_back("release");
        return 0;
    }
    static SPErr Push(DRAWBOT_SurfaceRef s) {
        EXPECT_EQ(s, SurfaceRef());
        H().calls.push_back("push");
        return H().push_err;
    }
    static SPErr Pop(DRAWBOT_SurfaceRef s) {
        EXPECT_EQ(s, SurfaceRef());
        H().calls.push_back("pop");
        return 0;
    }
    static SPErr Clip(DRAWBOT_SurfaceRef s, DRAWBOT_SupplierRef supplier, const DRAWBOT_Rect32* r) {
        EXPECT_EQ(s, SurfaceRef());
        EXPECT_EQ(supplier, Supplier());
        // The rectangle is given as a corner and a size, not as two corners. For the test frame
        // the entry reads "clip 40,300 262x46".
        H().calls.push_back("clip " + std::to_string(r->left) + "," + std::to_string(r->top) + " " +
                            std::to_string(r->width) + "x" + std::to_string(r->height));
        // Thrown after the entry is logged and while a pushed state is open, so the test can see
        // that the pop still follows.
        if (H().throw_in_clip) throw std::bad_alloc();
        return 3;  // ignored
    }
    // Recognises just one matrix: scale by one half with no shift, skew or perspective. The exact
    // float comparisons hold because 0, 0.5 and 1 are represented exactly.
    static SPErr Transform(DRAWBOT_SurfaceRef, const DRAWBOT_MatrixF32* m) {
        const bool half = m->mat[0][0] == 0.5f && m->mat[1][1] == 0.5f && m->mat[2][2] == 1.0f && m->mat[0][1] == 0 &&
                          m->mat[1][0] == 0 && m->mat[2][0] == 0 && m->mat[2][1] == 0 && m->mat[0][2] == 0 &&
                          m->mat[1][2] == 0;
        H().calls.push_back(half ? "transform half" : "transform other");
        return H().transform_err;
    }
    // std::to_string prints a float with six decimals, so full opacity is logged as "draw
    // 1.000000".
    static SPErr DrawImage(DRAWBOT_SurfaceRef, DRAWBOT_ImageRef image, const DRAWBOT_PointF32* at, float alpha) {
        EXPECT_EQ(image, Image());
        H().origin = *at;
        H().calls.push_back("draw " + std::to_string(alpha));
        return 0;
    }
    // Requires the caller to preset the scale to 1, because a failed call leaves the value alone
    // and the banner must then fall back to its 1x image.
    static SPErr ScreenScale(DRAWBOT_SurfaceRef, float* scale) {
        EXPECT_EQ(*scale, 1.0f);  // the starting value
        H().calls.push_back("scale");
        if (!H().screen_scale) return 2;
        *scale = *H().screen_scale;
        return 0;
    }
    static PF_Err AppGetColor(PF_App_ColorType type, PF_App_Color* c) {
        const auto it = H().colors.find(type);
        if (it == H().colors.end()) return 6;
        *c = it->second;
        return PF_Err_NONE;
    }

    // The tables list their functions in the member order of each suite. They stand after the
    // functions because the initialiser of a static member, unlike that of basic, sees only names
    // declared before it. Being static, they outlive each host.
    static constexpr PF_EffectCustomUISuite1 kCustomUi{GetDrawingReference};
    static constexpr DRAWBOT_DrawbotSuite1 kDraw{GetSupplier, GetSurface};
    static constexpr DRAWBOT_SupplierSuite1 kSupplier{PrefersBgra, NewImage, ReleaseObject};
    static constexpr DRAWBOT_SurfaceSuite1 kSurface1{Push, Pop, Clip, Transform, DrawImage};
    // Shares the first five functions with version 1 and adds the scale query, so the drawing log
    // looks the same whichever version the handler draws through.
    static constexpr DRAWBOT_SurfaceSuite2 kSurface2{Push, Pop, Clip, Transform, DrawImage, ScreenScale};
    static constexpr PFAppSuite1 kApp{AppGetColor};
};

// The banner's frame in the host's window, away from the origin so that local points matter.
constexpr PF_UnionableRect kFrame{40, 300, 40 + kBannerWidth, 300 + kBannerHeight};

// Makes an event that the banner accepts: parameter index 1, control area, known frame. Clearing
// all bytes first gives the unused fields and the output flags a known zero start; each test then
// fills in the union member that fits its type.
PF_EventExtra Event(PF_EventType type) {
    PF_EventExtra e;
    std::memset(&e, 0, sizeof e);
    e.contextH = reinterpret_cast<PF_ContextH>(0xC0);
    e.e_type = type;
    e.effect_win.index = 1;
    e.effect_win.area = PF_EA_CONTROL;
    e.effect_win.current_frame = kFrame;
    return e;
}

// Turns banner coordinates into window coordinates: (30, 20) becomes (70, 320). Negative values
// give points outside the frame, such as (39, 299) for (-1, -1).
PF_Point AtLocal(int x, int y) { return {kFrame.left + x, kFrame.top + y}; }

// ---------------------------------------------------------------------------------------------
// Clicks and the pointer

class BannerPointerTest : public ::testing::Test {
protected:
    // Sends one click and returns the event as the handler left it, so that callers can check its
    // output flags. Effects outside the event show in opens and out.
    PF_EventExtra Click(int x, int y, int clicks = 1) {
        PF_EventExtra e = Event(PF_Event_DO_CLICK);
        e.u.do_click.screen_point = AtLocal(x, y);
        e.u.do_click.num_clicks = clicks;
        EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
        return e;
    }
    PF_EventExtra Cursor(int x, int y) {
        PF_EventExtra e = Event(PF_Event_ADJUST_CURSOR);
        e.u.adjust_cursor.screen_point = AtLocal(x, y);
        e.u.adjust_cursor.set_cursor = -7;  // anything the handler must overwrite
        EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
        return e;
    }

    // Lives as long as the fixture, so every click in these tests ends in the recorder and no
    // browser starts.
    OpenRecorder opens;
    PF_InData in;
    PF_OutData out{};
};

enum class Does { kNothing, kOpen, kAbout };

// Coordinates are logical pixels from the banner's top left corner. The same table serves the
// click and the cursor tests, so clickable places and the finger pointer cannot drift apart.
struct PointCase {
    int x, y;
    Does does;
};

// The corners of every zone and the pixels just outside them.
const PointCase kPoints[] = {
    {30, 20, Does::kOpen},   {5, 20, Does::kNothing},   {6, 20, Does::kOpen},     {6, 9, Does::kOpen},
    {54, 36, Does::kOpen},   {55, 20, Does::kNothing},  {30, 8, Does::kNothing},  {30, 37, Does::kNothing},
    {150, 23, Does::kNothing}, {134, 24, Does::kOpen},  {204, 40, Does::kOpen},   {133, 30, Does::kNothing},
    {205, 30, Does::kNothing}, {150, 41, Does::kNothing}, {213, 24, Does::kAbout}, {245, 40, Does::kAbout},
    {212, 30, Does::kNothing}, {246, 30, Does::kNothing}, {230, 23, Does::kNothing}, {230, 41, Does::kNothing},
    {-1, -1, Does::kNothing},  {100, 30, Does::kNothing}, {261, 45, Does::kNothing},
};

TEST_F(BannerPointerTest, ASingleClickOpensTheMakersPageOrShowsTheAboutTextByZone) {
    for (const PointCase& c : kPoints) {
        SCOPED_TRACE(testing::Message() << "local (" << c.x << ", " << c.y << ")");
        opens.opened.clear();
        // Fills the message with a marker, because an untouched message could not be told from one
        // set to empty otherwise. It also removes any terminator, so the string comparison below
        // needs the handler to write its own.
        std::memset(out.return_msg, 'x', sizeof out.return_msg);
        const PF_EventExtra e = Click(c.x, c.y);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
        // Compares the whole list, so opening the page twice fails just as not opening it does.
        EXPECT_EQ(opens.opened, c.does == Does::kOpen ? std::vector<std::string>{MakerUrl} : std::vector<std::string>{});
        if (c.does == Does::kAbout)
            EXPECT_STREQ(out.return_msg, AboutText);
        else
            EXPECT_EQ(out.return_msg[0], 'x');
    }
}

TEST_F(BannerPointerTest, TheFingerPointerShowsOverTheZonesOnly) {
    for (const PointCase& c : kPoints) {
        SCOPED_TRACE(testing::Message() << "local (" << c.x << ", " << c.y << ")");
        const PF_EventExtra e = Cursor(c.x, c.y);
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
        // Outside the zones the handler must actively write PF_Cursor_NONE; leaving the preset -7
        // in place would fail.
        EXPECT_EQ(e.u.adjust_cursor.set_cursor, c.does == Does::kNothing ? PF_Cursor_NONE : PF_Cursor_FINGER_POINTER);
    }
    EXPECT_TRUE(opens.opened.empty());
}

TEST_F(BannerPointerTest, ADoubleClickDoesNothingButIsHandled) {
    // The two points lie in an opening zone and in the About zone, where a single click would act.
    // Being handled is therefore the only trace a multiple click may leave.
    for (int clicks : {2, 3}) {
        std::memset(out.return_msg, 'x', sizeof out.return_msg);
        EXPECT_EQ(Click(30, 20, clicks).evt_out_flags, PF_EO_HANDLED_EVENT);
        EXPECT_EQ(Click(230, 30, clicks).evt_out_flags, PF_EO_HANDLED_EVENT);
        EXPECT_EQ(out.return_msg[0], 'x');
    }
    EXPECT_TRUE(opens.opened.empty());
}

// The About text travels in the out data's message, so this zone is the one that would touch the
// null pointer. The click still has to count as handled.
TEST_F(BannerPointerTest, AnAboutClickWithoutOutDataIsStillHandled) {
    PF_EventExtra e = Event(PF_Event_DO_CLICK);
    e.u.do_click.screen_point = AtLocal(230, 30);
    e.u.do_click.num_clicks = 1;
    EXPECT_EQ(HandleBannerEvent(&in, nullptr, &e), PF_Err_NONE);
    EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
}

// Events of another part of the controls, another parameter, or of a kind the banner does not
// handle are left alone: not handled, nothing opened, drawn or changed.
TEST_F(BannerPointerTest, EventsElsewhereOrOfOtherKindsAreLeftUnhandled) {
    // Supplies working suites although none should be used: a draw that slipped through would
    // succeed and leave entries in the logs checked at the end.
    DrawingHost host;
    in.pica_basicP = &host.basic;
    struct Case {
        const char* what;
        PF_EventType type;
        PF_EffectArea area;
        PF_ParamIndex index;
    };
    const Case cases[] = {
        {"parameter title", PF_Event_DO_CLICK, PF_EA_PARAM_TITLE, 1},
        {"no area", PF_Event_DO_CLICK, PF_EA_NONE, 1},
        {"index 2", PF_Event_DO_CLICK, PF_EA_CONTROL, 2},
        {"index -1, huge when unsigned", PF_Event_DO_CLICK, PF_EA_CONTROL, -1},
        {"cursor over the title", PF_Event_ADJUST_CURSOR, PF_EA_PARAM_TITLE, 1},
        {"cursor at index 2", PF_Event_ADJUST_CURSOR, PF_EA_CONTROL, 2},
        {"draw of the title", PF_Event_DRAW, PF_EA_PARAM_TITLE, 1},
        {"draw at index 2", PF_Event_DRAW, PF_EA_CONTROL, 2},
        {"drag", PF_Event_DRAG, PF_EA_CONTROL, 1},
        {"key", PF_Event_KEYDOWN, PF_EA_CONTROL, 1},
        {"idle", PF_Event_IDLE, PF_EA_CONTROL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PF_EventExtra e = Event(c.type);
        e.effect_win.area = c.area;
        e.effect_win.index = c.index;
        if (c.type == PF_Event_DO_CLICK) {
            // This point opens the page in a normal event, so only the area, index or type of the
            // case can be what keeps the click from acting.
            e.u.do_click.screen_point = AtLocal(30, 20);
            e.u.do_click.num_clicks = 1;
        } else if (c.type == PF_Event_ADJUST_CURSOR) {
            e.u.adjust_cursor.screen_point = AtLocal(30, 20);
            e.u.adjust_cursor.set_cursor = -7;
        }
        // Taken after all inputs are set, so the byte comparison after the call covers the output
        // flags and the preset cursor as well.
        const PF_EventExtra before = e;
        EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
        EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
    }
    EXPECT_TRUE(opens.opened.empty());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.suites.empty());
    EXPECT_EQ(HandleBannerEvent(&in, &out, nullptr), PF_Err_NONE);
}

TEST_F(BannerPointerTest, TheFirstParameterIndexIsTheBannersToo) {
    PF_EventExtra e = Event(PF_Event_ADJUST_CURSOR);
    // Together with the cases of the previous test this fixes the accepted range: 0 and 1 belong
    // to the banner, while 2 and -1 do not.
    e.effect_win.index = 0;
    e.u.adjust_cursor.screen_point = AtLocal(230, 30);
    HandleBannerEvent(&in, &out, &e);
    EXPECT_EQ(e.u.adjust_cursor.set_cursor, PF_Cursor_FINGER_POINTER);
}

TEST_F(BannerPointerTest, TheEntryPointHandsEventsToTheBanner) {
    PF_EventExtra e = Event(PF_Event_DO_CLICK);
    // Lies in the domain zone, which spans x 134 to 204 and y 24 to 40, so the page opening proves
    // that the event arrived with its point and frame intact.
    e.u.do_click.screen_point = AtLocal(140, 30);
    e.u.do_click.num_clicks = 1;
    EXPECT_EQ(EffectMain(PF_Cmd_EVENT, &in, &out, nullptr, nullptr, &e), PF_Err_NONE);
    EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(opens.opened, std::vector<std::string>{MakerUrl});
}

// ---------------------------------------------------------------------------------------------
// Drawing

class BannerDrawTest : public ::testing::Test {
protected:
    BannerDrawTest() { in.pica_basicP = &host.basic; }

    // Draws through whichever host pica_basicP points to, so a test can switch to a fresh host
    // first and still use this helper.
    PF_EventExtra Draw() {
        PF_EventExtra e = Event(PF_Event_DRAW);
        EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
        return e;
    }
    static std::string ClipCall() {
        return "clip " + std::to_string(kFrame.left) + "," + std::to_string(kFrame.top) + " " +
               std::to_string(kBannerWidth) + "x" + std::to_string(kBannerHeight);
    }

    DrawingHost host;
    PF_InData in;
    PF_OutData out{};
};

// Acquisition order of the suites needed for drawing. Surface version 2 is requested before
// version 1, and both are requested even if the first is granted.
const std::string kAll[] = {"+PF Effect Custom UI Suite 1", "+DRAWBOT Draw Suite 1", "+DRAWBOT Supplier Suite 1",
                            "+DRAWBOT Surface Suite 2", "+DRAWBOT Surface Suite 1"};

TEST_F(BannerDrawTest, DrawsThe1xImageAtTheFrameBetweenPushAndPop) {
    const PF_EventExtra e = Draw();
    EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    // A row is 262 pixels of 4 bytes, 1048 in all. The image is released after it is drawn but
    // before the pop, and the scale is read before any state is pushed.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"reference", "scale", "push", ClipCall(), "new 262x46 1048",
                                                    "draw 1.000000", "release", "pop"}));
    EXPECT_EQ(host.origin.x, float(kFrame.left));
    EXPECT_EQ(host.origin.y, float(kFrame.top));
    EXPECT_EQ(host.layout, kDRAWBOT_PixelLayout_32BGRA_Premul);
    // Acquired in the order given, the app suite within, given back in reverse.
    const std::vector<std::string> expected = {
        kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], "+PF AE App Suite 1", "-PF AE App Suite 1",
        "-DRAWBOT Surface Suite 1", "-DRAWBOT Surface Suite 2", "-DRAWBOT Supplier Suite 1", "-DRAWBOT Draw Suite 1",
        "-PF Effect Custom UI Suite 1"};
    EXPECT_EQ(host.suites, expected);
}

TEST_F(BannerDrawTest, TheImageIsTheCachedBannerInTheHostsColours) {
    Draw();
    // The host's colours pass the corrections unchanged (bright text, blue link on a dark panel).
    const BannerRgb text{52000 / 65535.0f, 52000 / 65535.0f, 52000 / 65535.0f};
    const BannerRgb link{20000 / 65535.0f, 40000 / 65535.0f, 1.0f};
    // The colours are computed by the same division by 65535 as the host's channels imply. Each
    // pixel of the image is one 4-byte element, hence the factor 4 in the size check.
    const auto image = GetBannerImage(1, true, text, link);
    ASSERT_EQ(host.image.size(), image->pixels.size() * 4);
    EXPECT_EQ(std::memcmp(host.image.data(), image->pixels.data(), host.image.size()), 0);
}

// A missing suite or a refused drawing reference, supplier or surface leaves the banner undrawn
// and gives back every suite that was acquired.
TEST_F(BannerDrawTest, WithoutAnyOneOfItsSuitesOrReferencesNothingIsDrawn) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int32_t>> missing;
        SPErr reference_err, supplier_err, surface_err;
        bool null_reference;
    };
    const Case cases[] = {
        {"no custom UI suite", {{kPFEffectCustomUISuite, 1}}, 0, 0, 0, false},
        {"no draw suite", {{kDRAWBOT_DrawSuite, 1}}, 0, 0, 0, false},
        {"no supplier suite", {{kDRAWBOT_SupplierSuite, 1}}, 0, 0, 0, false},
        {"no surface suite", {{kDRAWBOT_SurfaceSuite, 1}, {kDRAWBOT_SurfaceSuite, 2}}, 0, 0, 0, false},
        {"reference refused", {}, 7, 0, 0, false},
        {"null reference", {}, 0, 0, 0, true},
        {"supplier refused", {}, 0, 7, 0, false},
        {"surface refused", {}, 0, 0, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a host with empty logs and default outcomes. Its constructor also makes
        // it the target of the static callbacks.
        DrawingHost fresh;
        // An erased suite leaves no "+" entry, so the count below is 5 less the erased ones: 3
        // when both surface versions are missing, 5 when only a reference is refused. The app
        // suite, also on offer, is not reached in these cases.
        for (const auto& m : c.missing) fresh.offered.erase(m);
        fresh.reference_err = c.reference_err, fresh.supplier_err = c.supplier_err, fresh.surface_err = c.surface_err;
        fresh.null_reference = c.null_reference;
        in.pica_basicP = &fresh.basic;
        PF_EventExtra e = Event(PF_Event_DRAW);
        EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
        EXPECT_EQ(e.evt_out_flags, PF_EO_NONE);
        // Passes with an empty log too. What it rules out is a scale query, a push or any drawing.
        for (const std::string& call : fresh.calls) EXPECT_EQ(call, "reference");
        // Every suite on offer was asked for, whatever the others did.
        EXPECT_EQ(std::count_if(fresh.suites.begin(), fresh.suites.end(), [](auto& s) { return s[0] == '+'; }),
                  5 - std::ptrdiff_t(c.missing.size()));
        fresh.ExpectSuitesGivenBackInReverse();
    }
    // Without a basic suite nothing can be acquired at all; the event must come back unhandled and
    // without an error.
    in.pica_basicP = nullptr;
    PF_EventExtra e = Event(PF_Event_DRAW);
    EXPECT_EQ(HandleBannerEvent(&in, &out, &e), PF_Err_NONE);
    EXPECT_EQ(e.evt_out_flags, PF_EO_NONE);
}

TEST_F(BannerDrawTest, EitherSurfaceSuiteAloneIsEnough) {
    for (int missing : {2, 1}) {
        SCOPED_TRACE(missing);
        DrawingHost fresh;
        fresh.offered.erase({kDRAWBOT_SurfaceSuite, missing});
        // Set to 2 for both rounds so that the image width shows whether the scale could be read:
        // 262 with version 1 alone, 524 with version 2 alone.
        fresh.screen_scale = 2.0f;
        in.pica_basicP = &fresh.basic;
        const PF_EventExtra e = Draw();
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
        // Only version 2 tells the screen's scale.
        EXPECT_EQ(fresh.image_width, missing == 2 ? kBannerWidth : 2 * kBannerWidth);
        fresh.ExpectSuitesGivenBackInReverse();
    }
}

TEST_F(BannerDrawTest, WithoutTheAppSuiteTheDefaultColoursAreUsed) {
    host.offered.erase({kPFAppSuite, 1});
    Draw();
    // These are the colours expected when the host cannot be asked: light grey text and a blue
    // link. Changing the defaults in the handler means changing them here.
    const auto image = GetBannerImage(1, true, {0.8f, 0.8f, 0.8f}, {0.33f, 0.62f, 1.0f});
    ASSERT_EQ(host.image.size(), image->pixels.size() * 4);
    EXPECT_EQ(std::memcmp(host.image.data(), image->pixels.data(), host.image.size()), 0);
}

TEST_F(BannerDrawTest, AFailedPushDrawsNothingAndPopsNothing) {
    // A failed push has saved no state, so a pop would take away one that belongs to the host.
    host.push_err = 9;
    const PF_EventExtra e = Draw();
    EXPECT_EQ(e.evt_out_flags, PF_EO_NONE);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"reference", "scale", "push"}));
    host.ExpectSuitesGivenBackInReverse();
}

TEST_F(BannerDrawTest, ARefusedImageIsNotDrawnButTheStateIsPopped) {
    host.new_image_err = 4;
    const PF_EventExtra e = Draw();
    // Unlike a failed push, a refused image still counts as handled. No "release" appears in the
    // log because no image was handed out.
    EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"reference", "scale", "push", ClipCall(), "new 262x46 1048", "pop"}));
    host.ExpectSuitesGivenBackInReverse();
}

TEST_F(BannerDrawTest, AnExceptionWhileDrawingPopsTheStateGivesTheSuitesBackAndIsNotHandled) {
    host.throw_in_clip = true;
    const PF_EventExtra e = Draw();
    // The exception must not reach the host: the call returns without an error and the event stays
    // unhandled, as if the banner had not tried to draw.
    EXPECT_EQ(e.evt_out_flags, PF_EO_NONE);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"reference", "scale", "push", ClipCall(), "pop"}));
    host.ExpectSuitesGivenBackInReverse();
    EXPECT_EQ(host.suites.back(), "-PF Effect Custom UI Suite 1");
}

// The 2x image only on a surface that tells a scale of at least 1.5 and takes the halving
// transform; it is drawn at twice the frame's corner, in the transform's units.
TEST_F(BannerDrawTest, TheDoubleImageNeedsSurface2AScaleOfOneAndAHalfAndTheTransform) {
    // The last field says whether the transform is attempted, not whether it is accepted: in the
    // refused case it is true although the 1x image is drawn.
    struct Case {
        const char* what;
        bool surface2;
        std::optional<float> scale;
        SPErr transform_err;
        int expected_scale;
        bool transformed;
    };
    const Case cases[] = {
        {"scale 1.49", true, 1.49f, 0, 1, false},
        {"scale 1.5", true, 1.5f, 0, 2, true},
        {"scale 3", true, 3.0f, 0, 2, true},
        {"transform refused", true, 2.0f, 8, 1, true},
        {"scale unknown", true, std::nullopt, 0, 1, false},
        {"surface suite 1 only", false, 2.0f, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrawingHost fresh;
        if (!c.surface2) fresh.offered.erase({kDRAWBOT_SurfaceSuite, 2});
        fresh.screen_scale = c.scale;
        fresh.transform_err = c.transform_err;
        in.pica_basicP = &fresh.basic;
        const PF_EventExtra e = Draw();
        EXPECT_EQ(e.evt_out_flags, PF_EO_HANDLED_EVENT);
        const int s = c.expected_scale;
        std::vector<std::string> expected = {"reference"};
        // The scale query exists only in version 2, so without it the log goes straight from the
        // reference to the push.
        if (c.surface2) expected.push_back("scale");
        expected.push_back("push");
        expected.push_back(ClipCall());
        if (c.transformed) expected.push_back("transform half");
        // At 2x this reads "new 524x92 2096", since 4 * 2 * 262 = 2096.
        expected.push_back("new " + std::to_string(s * kBannerWidth) + "x" + std::to_string(s * kBannerHeight) + " " +
                           std::to_string(4 * s * kBannerWidth));
        for (const char* call : {"draw 1.000000", "release", "pop"}) expected.push_back(call);
        EXPECT_EQ(fresh.calls, expected);
        // The halving also applies to the position: at 2x the image goes to (80, 600), which the
        // transform brings back to the frame's corner at (40, 300).
        EXPECT_EQ(fresh.origin.x, float(s * kFrame.left));
        EXPECT_EQ(fresh.origin.y, float(s * kFrame.top));
        fresh.ExpectSuitesGivenBackInReverse();
    }
}

// A supplier that prefers A, R, G, B gets layout 5 and those bytes; one that prefers B, G, R, A
// or does not answer gets layout 7 and the bytes the other way round.
TEST_F(BannerDrawTest, TheSuppliersPreferredByteOrderIsUsed) {
    struct Case {
        const char* what;
        std::optional<bool> prefers_bgra;
        DRAWBOT_PixelLayout layout;
    };
    const Case cases[] = {
        {"prefers ARGB", false, kDRAWBOT_PixelLayout_32ARGB_Premul},
        {"prefers BGRA", true, kDRAWBOT_PixelLayout_32BGRA_Premul},
        {"does not say", std::nullopt, kDRAWBOT_PixelLayout_32BGRA_Premul},
    };
    // Keyed by layout, so the third case replaces the B, G, R, A image of the second. Two images
    // remain to be compared.
    std::map<DRAWBOT_PixelLayout, std::vector<uint8_t>> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrawingHost fresh;
        fresh.prefers_bgra = c.prefers_bgra;
        in.pica_basicP = &fresh.basic;
        Draw();
        EXPECT_EQ(fresh.layout, c.layout);
        images[fresh.layout] = fresh.image;
    }
    const std::vector<uint8_t>& argb = images[kDRAWBOT_PixelLayout_32ARGB_Premul];
    const std::vector<uint8_t>& bgra = images[kDRAWBOT_PixelLayout_32BGRA_Premul];
    ASSERT_EQ(argb.size(), bgra.size());
    size_t opaque = 0;
    // Walks both images pixel by pixel. A pixel stored as A, R, G, B in one must read B, G, R, A
    // in the other, so byte i pairs with i + 3 and byte i + 1 with i + 2.
    for (size_t i = 0; i < argb.size(); i += 4) {
        ASSERT_EQ(argb[i], bgra[i + 3]);
        ASSERT_EQ(argb[i + 1], bgra[i + 2]);
        ASSERT_EQ(argb[i + 2], bgra[i + 1]);
        ASSERT_EQ(argb[i + 3], bgra[i]);
        if (argb[i] == 255) ++opaque;
        // Premultiplied: no channel above alpha.
        ASSERT_LE(std::max({argb[i + 1], argb[i + 2], argb[i + 3]}), argb[i]);
    }
    // Two images of nothing but zeros would pass every check in the loop; this makes sure that
    // real artwork was compared.
    EXPECT_GT(opaque, 0u);
}

}  // namespace
}  // namespace mz
