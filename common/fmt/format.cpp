// The compiled part of {fmt}, built once for the whole project.
//
// The programs link statically, and Debian ships {fmt} only as a shared
// library, so the project builds {fmt}'s out-of-line functions itself here
// instead of using it header-only: header-only, every file that formats a
// string compiles and optimises the whole formatting engine again, which
// made up most of the build's compile time. Everything else includes
// <fmt/format.h> as usual and links this library (through quillor_common).
//
// Besides the non-template functions of format-inl.h, this file instantiates
// the templates that format.h declares but leaves to the library.
#include <fmt/format-inl.h>

#include <locale>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
