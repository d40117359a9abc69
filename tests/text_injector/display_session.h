#pragma once
// What the injector tests on the X display share: one display for the whole
// test program and the GTK application they type into.
#include <chrono>

#include "road/x_session.h"

namespace murmex::text_injector {

using namespace std::chrono_literals;
using test::gtk_app;
using test::run_program;
using test::run_with_loop;

// Inline: registered once, however many test files include this.
[[maybe_unused]] inline auto* const kXSession = ::testing::AddGlobalTestEnvironment(new test::XSession);

}  // namespace murmex::text_injector
