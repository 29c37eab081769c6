/*
 * Tests of the view tree: layout passes run on a later main-loop turn and only for views in a
 * window, and window attach and detach reach every view of a moved subtree in will-then-did order.
 * Buttons, orientation locks and the main screen are checked for their expected values.
 * JournalView writes each layout pass, with its width, and each window move into a vector that the
 * test compares against. drainMain runs the main loop for a short while so pending layout passes
 * can run before a check.
 */
#include "platform/ui/ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace quilm::ui {
namespace {

using namespace std::chrono_literals;

// Records its layout passes and window moves into a shared journal.
class JournalView : public View {
public:
    // Holds a reference to the test's vector, so the vector must outlive the view; each test
    // declares it before its views.
    JournalView(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
    // The width is logged as an int, so a bounds 160 wide gives "v:layout 160".
    void layoutSubviews() override { journal_.push_back(name_ + ":layout " + std::to_string(int(bounds().width))); }
    void willMoveToWindow(Window* w) override { journal_.push_back(name_ + (w ? ":will-attach" : ":will-detach")); }
    void didMoveToWindow() override { journal_.push_back(name_ + (window() ? ":did-attach" : ":did-detach")); }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

// The predicate never returns true, so the loop always runs the full 10 ms and lets queued
// main-queue work run before the test reads the journal.
void drainMain() {
    dispatch::runMainLoopUntil([] { return false; }, 10ms);
}

TEST(UiTest, LayoutRunsOnceOnALaterMainTurnAndOnlyInAWindow) {
    std::vector<std::string> journal;
    auto window = std::make_shared<Window>(Rect{0, 0, 390, 844});
    auto view = std::make_shared<JournalView>("v", journal);
    view->setFrame({0, 0, 100, 50});
    drainMain();
    EXPECT_TRUE(journal.empty());  // not in a window: no layout pass

    window->addSubview(view);
    view->setFrame({0, 0, 120, 50});
    // Two frame changes on one turn coalesce: the single later pass sees only the last width, 160.
    view->setFrame({0, 0, 160, 50});
    std::vector<std::string> attach = {"v:will-attach", "v:did-attach"};
    EXPECT_EQ(journal, attach);  // nothing laid out on the caller's turn
    drainMain();
    attach.push_back("v:layout 160");
    EXPECT_EQ(journal, attach);

    // Only the origin changes, so no size-driven layout is queued and the journal stays at three
    // entries.
    view->setFrame({10, 10, 160, 50});  // moved, same size: no layout
    drainMain();
    EXPECT_EQ(journal.size(), 3u);
    view->setNeedsLayout();
    view->layoutIfNeeded();  // on demand, at once
    EXPECT_EQ(journal.back(), "v:layout 160");
    EXPECT_EQ(journal.size(), 4u);
    drainMain();
    EXPECT_EQ(journal.size(), 4u);
}

TEST(UiTest, WindowMovesReachTheWholeSubtreeInOrder) {
    std::vector<std::string> journal;
    auto window = std::make_shared<Window>(Rect{0, 0, 390, 844});
    auto parent = std::make_shared<JournalView>("p", journal);
    auto child = std::make_shared<JournalView>("c", journal);
    parent->addSubview(child);
    EXPECT_TRUE(journal.empty());  // neither is in a window
    EXPECT_EQ(child->superview(), parent.get());

    window->addSubview(parent);
    // Will-attach runs over the whole subtree before any did-attach, with the parent before the
    // child in each phase.
    EXPECT_EQ(journal, (std::vector<std::string>{"p:will-attach", "c:will-attach", "p:did-attach", "c:did-attach"}));
    EXPECT_EQ(child->window(), window.get());

    journal.clear();
    auto other = std::make_shared<View>();
    window->addSubview(other);
    // Re-parenting takes the child out of its old parent, which is why the parent's subview list
    // ends up empty.
    other->addSubview(child);  // a move inside the same window is no window change
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(parent->subviews().empty());

    std::weak_ptr<View> weakChild = child;
    child.reset();
    // Removal detaches the child from the window before it is freed, so both detach entries appear
    // and then the weak pointer expires.
    other->subviews().front()->removeFromSuperview();  // the parent held the last reference
    EXPECT_EQ(journal, (std::vector<std::string>{"c:will-detach", "c:did-detach"}));
    EXPECT_TRUE(weakChild.expired());
    EXPECT_TRUE(other->subviews().empty());
}

TEST(UiTest, ButtonsOrientationAndScreen) {
    Button b;
    int taps = 0;
    b.addTarget(Button::ControlEvent::TouchUpInside, [&] { ++taps; });
    b.sendActions(Button::ControlEvent::TouchUpInside);
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(b.isButton());
    EXPECT_FALSE(View().isButton());

    EXPECT_EQ(Orientation::currentMask(), kOrientationMaskAll);
    Orientation::lockTo(kOrientationMaskPortrait);
    // currentMask reports the locked mask alone, checked here as 2.
    EXPECT_EQ(Orientation::currentMask(), 2u);

    // The main screen's size and scale are checked only when QUILM_SCREEN is unset.
    if (!std::getenv("QUILM_SCREEN")) {  // a phone in portrait
        EXPECT_EQ(Screen::main().bounds, (Rect{0, 0, 390, 844}));
        EXPECT_EQ(Screen::main().scale, 3.0);
    }
    // With no DISPLAY, a window has no native handle and there is no native display; these are
    // checked only in that case.
    if (!std::getenv("DISPLAY")) {
        Window headless(Screen::main().bounds);
        EXPECT_EQ(headless.nativeHandle(), 0ul);
        EXPECT_EQ(Window::nativeDisplay(), nullptr);
    }
}

}  // namespace
}  // namespace quilm::ui
