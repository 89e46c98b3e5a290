// The loaded module object, for code that has no Call at hand (the module-level helpers).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace velmora {

// The module `tovrak.velmora`; names in its namespace are looked up through it at each use.
nanobind::handle module_handle();

// Bind the writer `velmora` on the module (defined with the call flow).
void bind_writer(nanobind::module_ &m);

namespace detail {
template <typename F, std::size_t... I>
nanobind::object call_with(const F &f, const nanobind::args &args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<decltype(f(args[I]...))>) {
        f(args[I]...);
        return nanobind::none();
    } else {
        return nanobind::cast(f(args[I]...));
    }
}
} // namespace detail

// A nanobind function of N positional objects (None included) for tovrak::def_py, whose
// generated Python function always forwards exactly N arguments.
template <std::size_t N, typename F> nanobind::object native(F f) {
    return nanobind::cpp_function([f](nanobind::args args) -> nanobind::object {
        if (args.size() != N)
            throw nanobind::type_error("wrong number of arguments");
        return detail::call_with(f, args, std::make_index_sequence<N>{});
    });
}

} // namespace velmora
