// The check of programming invariants.
//
//   assert::Should(key.size() == 24, "key encode failure");
//   assert::Should(ok, "grant cache mismatch %d", n);
//
// Should never changes the caller's control flow, except when the answer to
// a failed check is "Stop". Quiet mode is on from start: a failed check then
// returns at once, without building any text or taking the stack; that is
// how the product runs.
//
// With quiet mode off, a failed check builds a message (the caller's text
// and up to 10 stack frames) and puts the question "Caution!!!" to the
// dialog. This machine has no desktop dialog: the built-in dialog writes the
// title, message and frames to the log back end's raw output and answers
// with the configured policy (SetDialogPolicy); a caller may install a
// dialog of its own (SetDialog), as tests do. The answers:
//   Continue - return to the caller;
//   Ignore   - this call site (innermost frame) stays silent for the rest of the run;
//   Stop     - end the process with a fatal error.
// Any thread may call Should; failed checks are handled one at a time and
// the ignored call sites are shared by all threads.
#pragma once

#include <atomic>
#include <functional>
#include "util/strfmt/source_location.h"
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "util/strfmt/strfmt.h"

namespace qc::util::assert {

enum class Answer { Continue, Ignore, Stop };

inline constexpr std::string_view kDialogTitle = "Caution!!!";

// A dialog: shows `title` and `message`, answers one of the three buttons.
using Dialog = std::function<Answer(std::string_view title, std::string_view message)>;

void SetQuietMode(bool quiet);
bool QuietMode();
// The answer the built-in dialog gives (default Continue).
void SetDialogPolicy(Answer answer);
// Installs a dialog in place of the built-in one; an empty function restores it.
void SetDialog(Dialog dialog);

// A checked condition together with the place of the check; callers just
// pass the condition, the place is filled in by the compiler.
struct Condition {
  Condition(bool v, util::SourceLocation loc = util::SourceLocation::current())  // NOLINT: implicit by design
      : holds(v), where(loc) {}
  bool holds;
  util::SourceLocation where;
};

namespace detail {
inline std::atomic<bool> quietMode{true};

// The failed check at `where`: `format` and `args` as Should received them;
// `hasFormat` tells whether the first argument was a text.
void failed(const util::SourceLocation& where, bool hasFormat, std::string_view format,
            std::span<const strfmt::Arg> args);
}  // namespace detail

// Checks `condition`; the message is a format text and its arguments, or a
// list of values printed together ("[a b c]"), or nothing.
template <class... A>
[[gnu::always_inline]] inline void Should(Condition condition, const A&... args) {
  if (condition.holds || detail::quietMode.load(std::memory_order_relaxed)) return;
  const util::SourceLocation& at = condition.where;
  if constexpr (sizeof...(A) == 0) {
    detail::failed(at, false, {}, {});
  } else {
    const strfmt::Arg list[] = {strfmt::Arg(args)...};
    using First = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<A...>>>;
    if constexpr (std::is_convertible_v<const First&, std::string_view>) {
      const std::string_view format(std::get<0>(std::forward_as_tuple(args...)));
      detail::failed(at, true, format, std::span<const strfmt::Arg>(list).subspan(1));
    } else {
      detail::failed(at, false, {}, list);
    }
  }
}

}  // namespace qc::util::assert
