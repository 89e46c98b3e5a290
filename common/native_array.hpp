// New numpy arrays over memory the extension allocates itself.
//
// The buffer is the extension's own while it is filled; numpy's array over it is made only once
// its contents are final. nanobind makes that array by calling numpy's `asarray` as it was bound
// when nanobind first needed it (a caller may have replaced it), and from then on the buffer
// lives only as long as whatever that call returned keeps it: nothing is written into it after.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tovrak {

namespace nb = nanobind;

template <class T> class NativeArray {
  public:
    // A C-ordered array of the given shape; its contents are undefined until written.
    explicit NativeArray(std::initializer_list<size_t> shape) : shape_(shape) {
        size_t count = 1;
        for (size_t s : shape_)
            count *= s;
        size_ = count;
        std::unique_ptr<T[]> buf(new T[count > 0 ? count : 1]);
        owner_ = nb::capsule(buf.get(), [](void *p) noexcept { delete[] static_cast<T *>(p); });
        data_ = buf.release();
    }

    // The buffer, to fill before to_numpy (null after it).
    T *data() const { return data_; }
    size_t size() const { return size_; }

    // numpy's array over the buffer, which it then keeps alive.
    nb::object to_numpy() {
        nb::ndarray<nb::numpy, T> arr(data_, shape_.size(), shape_.data(), owner_);
        data_ = nullptr;
        return nb::cast(arr, nb::rv_policy::reference);
    }

  private:
    std::vector<size_t> shape_;
    size_t size_ = 0;
    T *data_ = nullptr;
    nb::capsule owner_;
};

// A one-dimensional array of numpy's own int64 type holding `values`. (A 64-bit integer buffer
// reaches numpy as "long long", which is another type than numpy's int64 where the platform's
// long is 64 bits too.)
inline nb::object int64_array(const std::vector<long long> &values) {
    NativeArray<int64_t> arr({values.size()});
    for (size_t i = 0; i < values.size(); ++i)
        arr.data()[i] = static_cast<int64_t>(values[i]);
    return arr.to_numpy().attr("view")("int64");
}

} // namespace tovrak
