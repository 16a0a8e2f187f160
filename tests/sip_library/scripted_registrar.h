// A registrar on 127.0.0.1 for the library's tests: it answers the REGISTER
// requests with the status codes of a script, in order (200 with the
// request's contact once the script is used up; a request that removes
// the binding gets 200 and leaves the script alone), notes when each request
// came, keeps the first INVITE (unanswered), and can check that the user agent's SIP loop has turned (a request
// it answers, sent and answered twice).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sipt {

class ScriptedRegistrar {
public:
    // `stamp` gives the time noted for each REGISTER (e.g. a test clock);
    // empty: none.
    explicit ScriptedRegistrar(std::vector<int> codes = {}, std::function<long long()> stamp = {});
    ~ScriptedRegistrar();
    ScriptedRegistrar(const ScriptedRegistrar&) = delete;
    ScriptedRegistrar& operator=(const ScriptedRegistrar&) = delete;

    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // REGISTER requests that register (un-REGISTERs not counted).
    int registers() const;
    // REGISTER requests that remove the binding.
    int unregisters() const;
    // From now on requests that remove the binding are counted and left
    // unanswered (a registrar gone quiet).
    void LeaveUnregistersUnanswered() { quietUnregisters_ = true; }
    // The stamps of the REGISTER requests so far.
    std::vector<long long> stamps() const;
    // Waits until `count` REGISTER requests came; false at the limit.
    bool WaitRegisters(int count, int timeoutMs = 5000) const;
    // The first INVITE that came (left unanswered), whole; empty when none
    // came within the limit.
    std::string WaitInvite(int timeoutMs = 5000) const;
    // Sends an OPTIONS request to 127.0.0.1:port and waits for its answer,
    // twice: whatever the loop there had due when the first came has been
    // sent by the time the second is answered. False at the limit.
    bool Turn(int port, int timeoutMs = 5000);

private:
    void Run();
    bool Ask(int port, int timeoutMs);
    int fd_ = -1, port_ = 0;
    std::vector<int> codes_;
    std::function<long long()> stamp_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<long long> stamps_;
    std::vector<std::string> answered_;  // Call-IDs of the answers to our requests
    int asked_ = 0;
    int unregisters_ = 0;
    std::string invite_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> quietUnregisters_{false};
    std::thread thread_;
};

}  // namespace sipt
