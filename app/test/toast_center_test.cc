#include "app/view/toast_center.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace yarvel::app::view {
namespace {

TEST(Toasts, ANewerToastReplacesTheOldAndOutlivesItsTimer) {
  ToastCenter toasts;
  toasts.show("first");
  const int first = toasts.generation();
  toasts.show("second");
  EXPECT_EQ(toasts.text(), "second");
  toasts.expire(first);
  EXPECT_EQ(toasts.text(), "second");
  toasts.expire(toasts.generation());
  EXPECT_FALSE(toasts.showing());
}

TEST(Toasts, ActionIsShownAndRunAndClearedWithTheText) {
  ToastCenter toasts;
  int ran = 0;
  toasts.show("Run log saved: a.jsonl", ToastCenter::Action{"Share", [&] { ++ran; }});
  EXPECT_EQ(toasts.actionLabel(), "Share");
  toasts.runAction();
  EXPECT_EQ(ran, 1);
  toasts.expire(toasts.generation());
  EXPECT_EQ(toasts.actionLabel(), "");
  toasts.runAction();
  EXPECT_EQ(ran, 1);
}

TEST(Toasts, PlainToastClearsItselfAfterItsDuration) {
  ToastCenter toasts;
  toasts.show("gone soon");
  QSignalSpy changed(&toasts, &ToastCenter::changed);
  ASSERT_TRUE(changed.wait(ToastCenter::kDurationMs + 1000));
  EXPECT_FALSE(toasts.showing());
}

}  // namespace
}  // namespace yarvel::app::view
