// Decoded samples of a call waiting for the bridge: a ring of N samples that,
// when more arrive than it holds, keeps the newest N.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ua {

template <std::size_t N>
class SampleQueue {
public:
    std::size_t Size() const { return count_; }
    // The oldest sample (Size() > 0).
    std::int16_t Front() const { return buf_[head_]; }

    void Push(const std::int16_t* in, std::size_t n) {
        if (n >= N) {
            in += n - N;
            n = N;
            count_ = 0;
        }
        if (count_ + n > N) {
            std::size_t drop = count_ + n - N;
            head_ = (head_ + drop) % N;
            count_ -= drop;
        }
        std::size_t tail = (head_ + count_) % N;
        std::size_t first = std::min(n, N - tail);
        std::copy(in, in + first, buf_ + tail);
        std::copy(in + first, in + n, buf_);
        count_ += n;
    }

    // Takes the oldest n samples (n <= Size()).
    void Pop(std::int16_t* out, std::size_t n) {
        std::size_t first = std::min(n, N - head_);
        std::copy(buf_ + head_, buf_ + head_ + first, out);
        std::copy(buf_, buf_ + (n - first), out + first);
        head_ = (head_ + n) % N;
        count_ -= n;
    }

private:
    std::int16_t buf_[N] = {};
    std::size_t head_ = 0, count_ = 0;
};

}  // namespace ua
