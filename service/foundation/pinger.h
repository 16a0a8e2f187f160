// Parallel ICMP pinger: ClassPingBase sends echoes to many IPv4 hosts in
// batches and raises an event for each host that answers or fails; cIpMac
// collects the addresses that answered.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

class ClassPingBase : public QObject {
    Q_OBJECT
public:
    explicit ClassPingBase(QObject* parent = nullptr);

    // How many echoes are outstanding at once (500 on creation).
    void NumParalellActions(std::int32_t NewData) { numParallel_ = NewData; }
    std::int32_t NumParalellActions() const { return numParallel_; }
    bool ListPingRunning() const { return running_; }

    // One echo with the payload "TESTMESSAGE": the latency in ms when the
    // host answers with status 0; -1 for another status, an echo that could
    // not be sent or no answer within 1000 ms; -2 when the wait fails.
    // `TimeOut` is not used: the echo and the wait are bounded by 1000 ms.
    std::int32_t PingHostSingle(const QString& sHostIP, std::int32_t TimeOut);
    // Pings every address of the list, at most NumParalellActions at once,
    // each echo bounded by `TimeOutHost` ms and the whole list by
    // `TimeOutAll` ms. Returns at once while a list runs.
    void PingHostList(const QStringList& saIpAdresses, std::int32_t TimeOutHost, std::int32_t TimeOutAll);

signals:
    void PingSuccess(const QString& sIPAdress, std::int32_t lNewStatus, std::int32_t ArrayIndex);
    void PingFail(const QString& sIPAdress, std::int32_t lNewStatus, std::int32_t ArrayIndex);

private:
    std::int32_t numParallel_ = 500;
    bool running_ = false;
};

class cIpMac : public QObject {
    Q_OBJECT
public:
    explicit cIpMac(QObject* parent = nullptr);

    // The addresses that answered during the last list, in answer order.
    const QStringList& ConnectedAddress() const { return connected_; }
    void PingHostList(const QStringList& saIpAdresses, std::int32_t TimeOutHost, std::int32_t TimeOutAll);

    ClassPingBase* PingBase() { return base_; }

public slots:
    void m_clsPingBase_PingSuccess(const QString& sIPAdress, std::int32_t lNewStatus, std::int32_t ArrayIndex);

private:
    ClassPingBase* base_;
    QStringList connected_;
};
