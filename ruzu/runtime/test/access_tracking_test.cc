/*
 * Checks how the runtime tracks array reads so that a later write can be reported as a risk to
 * gradients. An array carries a read mark that views pass on to their sources, and filling or
 * zeroing clears it. While the global switch is on, launches and gradient copies set these marks
 * and warn through the log sink when they write to a marked array. The fixture turns the switch on
 * and gathers the warnings, whereas the plain tests set marks directly or cover kernel
 * registration, memory kinds and inter-process handles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruzu/logger.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;

// Collects the runtime's warnings and switches the access checks on for one test.
class AccessTracking : public testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed. TearDown does that by installing an empty sink.
    rz::set_log_sink([this](rz::LogLevel, rz::WarningCategory, const std::string& text) {
      warnings.push_back(text);
    });
    rz::config::verify_autograd_array_access = true;
  }
  void TearDown() override {
    // The switch is global state. Left on, it would make launches in later tests of the same
    // process mark arrays and log warnings.
    rz::config::verify_autograd_array_access = false;
    rz::set_log_sink({});
  }
  std::vector<std::string> warnings;
};

// Shared ending of the write-after-read messages, kept apart so that the cases below spell out
// only the part that varies with the write site.
const std::string kTail =
    " but has already been read from in a previous launch. This may corrupt gradient computation "
    "in the backward pass.";

TEST(ReadMarks, ReadingAViewMarksItsSourcesAndInitClearsOnlyTheView) {
  rz::array<float> base = rz::zeros<float>({2, 3}, &cpu());
  rz::array<float> flat = base.flatten();
  // This makes a chain of two views: part covers elements 1 to 3 of flat, which itself covers
  // base. Marking the far end therefore shows that the mark travels through more than one level.
  rz::array<float> part = flat.slice(0, 1, 4);
  EXPECT_FALSE(base.is_read());
  part.mark_read();
  EXPECT_TRUE(part.is_read() && flat.is_read() && base.is_read());
  // Clearing does not travel upwards. The write covered only part of the memory, so the sources
  // must still count as read.
  part.mark_init();
  EXPECT_FALSE(part.is_read());
  EXPECT_TRUE(flat.is_read() && base.is_read());
  // A new view starts with its source's mark; a handle copy is the same array.
  EXPECT_TRUE(base.reshape({3, 2}).is_read());
  rz::array<float> same = base;
  // Zeroing through one handle clears the mark seen through the other, because both refer to the
  // same array rather than to a view and its source.
  same.zero_();
  EXPECT_FALSE(base.is_read());
}

TEST(ReadMarks, MessageTakesTheMostSpecificFormTheSiteAllows) {
  struct Case {
    rz::WriteSite site;
    std::string expected;
  };
  rz::WriteSite kernel;
  kernel.arg_name = "out";
  kernel.kernel_name = "scale";
  kernel.filename = "k.cc";
  kernel.lineno = "7";
  // With both a kernel and an operation filled in, the kernel form wins, so this case expects the
  // same text as the kernel alone.
  rz::WriteSite every = kernel;
  every.operation = "an array copy";
  rz::WriteSite copy;
  copy.operation = "an array copy";
  copy.filename = "user.py";
  copy.lineno = "12";
  rz::WriteSite no_line = copy;
  // The operation form needs both file and line. Without the line, the message drops the operation
  // as well and falls back to the bare sentence.
  no_line.lineno.reset();
  // Names without a location are not enough for the kernel form either.
  rz::WriteSite names_only;
  names_only.arg_name = "out";
  names_only.kernel_name = "scale";
  const std::vector<Case> cases = {
      {kernel, "Array A passed to argument out in kernel scale at k.cc:7 is being written to"},
      {every, "Array A passed to argument out in kernel scale at k.cc:7 is being written to"},
      {copy, "Array A is being written to by an array copy at user.py:12"},
      {no_line, "Array A is being written to"},
      {names_only, "Array A is being written to"},
      {{}, "Array A is being written to"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rz::write_after_read_message("A", c.site), c.expected + kTail);
  }
}

TEST_F(AccessTracking, LaunchWarnsWhenAKernelWritesAnArrayAnEarlierLaunchRead) {
  rz::array<float> x = rz::full<float>({4}, 1.0f, &cpu());
  rz::array<float> y = rz::zeros<float>({4}, &cpu());
  rz::array<float> z = rz::zeros<float>({4}, &cpu());
  // The arguments are the factor, the input and the output. After this launch x is marked as read,
  // while y has only been written and stays unmarked.
  rz::launch(rz::test::kScale, 4, {2.0f, x, y}, {.device = &cpu()});
  EXPECT_TRUE(x.is_read());
  EXPECT_FALSE(y.is_read());  // written, not read
  EXPECT_TRUE(warnings.empty());
  // y is read by the next launch, then written by the one after.
  rz::launch(rz::test::kScale, 4, {2.0f, y, z}, {.device = &cpu()});
  // The previous launch read y, so writing it here gives the one expected warning. The value
  // written is 3 * 1 = 3 for each element.
  rz::launch(rz::test::kScale, 4, {3.0f, x, y}, {.device = &cpu()});
  // A fatal assertion, because the following lines index the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start of the message is compared in full. The rest holds the path and line of the
  // kernel's header, which vary with the build and with edits to that header.
  const std::string head = "Array " + y.str() + " passed to argument out in kernel scale at ";
  EXPECT_EQ(warnings[0].substr(0, head.size()), head);
  EXPECT_NE(warnings[0].find("kernels.h:"), std::string::npos);
  EXPECT_EQ(y.numpy(), std::vector<float>(4, 3.0f));  // the write still happens
  // Filling re-initialises the mark.
  y.fill_(0.0f);
  rz::launch(rz::test::kScale, 4, {3.0f, x, y}, {.device = &cpu()});
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(AccessTracking, SwitchedOffLaunchesMarkNothing) {
  // This must come in the test body, since SetUp has already turned the switch on.
  rz::config::verify_autograd_array_access = false;
  rz::array<float> x = rz::full<float>({4}, 1.0f, &cpu());
  rz::array<float> y = rz::zeros<float>({4}, &cpu());
  rz::launch(rz::test::kScale, 4, {2.0f, x, y}, {.device = &cpu()});
  EXPECT_FALSE(x.is_read());
}

TEST_F(AccessTracking, CopyBetweenArraysWithGradientsCopiesTheGradientAndChecksAccess) {
  rz::array<float> src = rz::full<float>({3}, 2.0f, &cpu());
  rz::array<float> dest = rz::zeros<float>({3}, &cpu());
  src.set_requires_grad(true);
  dest.set_requires_grad(true);
  src.grad().fill_(5.0f);
  // Sets up the situation to be reported: dest counts as read before the copy writes to it.
  dest.mark_read();
  rz::WriteSite caller;
  caller.filename = "user.py";
  caller.lineno = "12";
  // The count of 0 stands for the whole source, as the three copied gradient values show. The site
  // passed last supplies the file and line quoted in the warning.
  rz::copy(dest, src, 0, 0, 0, caller);
  EXPECT_EQ(dest.grad().numpy(), std::vector<float>(3, 5.0f));
  EXPECT_TRUE(src.is_read());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Array " + dest.str() + " is being written to by an array copy at user.py:12" + kTail);
  // Without gradients on both sides nothing is checked or marked.
  rz::array<float> plain = rz::zeros<float>({3}, &cpu());
  // The mark alone would justify a warning, so the unchanged count below shows that the missing
  // gradient is what suppresses the check.
  plain.mark_read();
  rz::copy(plain, dest);
  EXPECT_EQ(warnings.size(), 1u);
  // Clears the mark set above. Otherwise the final expectation could not tell whether the copy had
  // marked its source.
  plain.mark_init();
  rz::copy(dest, plain);
  EXPECT_FALSE(plain.is_read());
}

TEST(Registration, AccessMustNameAnArrayArgument) {
  // Registers a kernel under the given name and declares write access for an argument of that same
  // name, which is why the name appears twice in each message. One attempt names a scalar
  // argument, the other an argument that does not exist, and both get the same refusal.
  const auto attempt = [](const char* name) {
    return rz::test::error_of<rz::InvalidValue>([name] {
      rz::register_kernel<rz::test::scale>("ruzu.test.access", name, {"a", "x", "out"},
                                           {.access = {{name, rz::ArgAccess::WRITE}}});
    });
  };
  EXPECT_EQ(attempt("a"),
            "Kernel 'a' declares the access of 'a', which is not one of its array arguments");
  EXPECT_EQ(attempt("missing"),
            "Kernel 'missing' declares the access of 'missing', which is not one of its array "
            "arguments");
  EXPECT_EQ(rz::test::kScale.args[2].access, rz::ArgAccess::WRITE);
  EXPECT_EQ(rz::test::kScale.args[1].access, rz::ArgAccess::READ);
}

TEST(MemoryKinds, FollowTheAllocationAndArePinnedOnlyOnTheCpu) {
  EXPECT_EQ(rz::zeros<float>({2}, &cpu()).memory_kind(), rz::MemoryKind::HOST);
  EXPECT_EQ(rz::zeros<float>({2}, &cpu(), true).memory_kind(), rz::MemoryKind::PINNED);
  EXPECT_EQ(rz::zeros<float>({2}, &rz::test::metal()).memory_kind(), rz::MemoryKind::HOST);
  // A view reports the kind of the allocation it points into, so slicing pinned memory still gives
  // PINNED.
  EXPECT_EQ(rz::zeros<float>({4}, &cpu(), true).slice(0, 1, 3).memory_kind(),
            rz::MemoryKind::PINNED);
  // The runtime did not allocate this memory, so it reports no particular kind for it, even though
  // the array is placed on a device.
  float host[2] = {};
  EXPECT_EQ(rz::array<float>(host, {2}, rz::test::metal()).memory_kind(), rz::MemoryKind::UNKNOWN);
}

TEST(Ipc, NoDeviceOfThisBuildSharesMemoryBetweenProcesses) {
  // Exporting and importing are refused with different messages: the first names the kind of
  // device needed, the second the device that was asked for.
  EXPECT_EQ(rz::test::error_of<rz::RuntimeFailure>(
                [] { (void)rz::zeros<float>({2}, &cpu()).ipc_handle(); }),
            "IPC requires a CUDA device");
  EXPECT_EQ(rz::test::error_of<rz::RuntimeFailure>([] {
              (void)rz::from_ipc_handle(std::string(64, '\0'), rz::dtype_of<float>(), rz::Dims{2},
                                        nullptr, rz::test::metal());
            }),
            "IPC is not supported on device metal:0.");
}

}  // namespace
