// FServer: the service's one main form.
//
// It exists for the whole life of the service, mostly hidden, and owns the
// service's state: the call state machine, the devices, recording and
// playback, the client server and the settings all live on it. Its window
// handle (hWnd) is the window the socket engine, the voice-box receiver and
// the SIP class hook and post to; its timers are window timers of that
// window, so tests drive them on plat::VirtualLoop.
//
// How the form is extended
// ------------------------
// There is one FServer class, declared here, whose members are defined
// across the subsystems' own files: the shell (this folder) in fserver.cpp,
// the state machine in service/telephony/, the client server in
// service/client_server/, and so on. Each subsystem:
//   - declares its members in its own section below (marked with its
//     folder) and defines them in its own .cpp files;
//   - connects the events of the controls it owns in its Connect...()
//     member, called from the constructor (see ConnectEvents in
//     fserver.cpp), or hooks the form's window in its start-up member;
//   - adds the call of its start-up member at its place in Form_Load.
// Controls are public and keep the names (and Qt object names) the form
// gives them; control arrays are plat::forms::ControlArray, timers
// plat::forms::Timer (SetOnTimer handles them).
#pragma once

#include <QMap>
#include <QSet>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/forms/controls.h"
#include "service/host/log_box.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class ClientMessages;
class ClientRequestHost;
class DeferredCalls;
class Dictionary;
class SocketServer;
class CZpWindowMsg;
class cAliyunASR;
class cPjsip;

class FServer : public QWidget {
    Q_OBJECT
    // First, so it outlives the timers (children of the form) at the end.
    plat::forms::FormWindow window_;

public:
    // The modes of an unload request.
    enum UnloadMode {
        vbFormControlMenu = 0,  // the user closed the window (close box)
        vbFormCode = 1,         // the program unloads the form
        vbAppWindows = 2,       // the session is ending (SIGHUP)
        vbAppTaskManager = 3,   // the task list ends the program (SIGTERM)
    };

    // Builds the form as it stands at design time: every control with its
    // caption, state and place; hidden; not loaded (Form_Load has not run).
    explicit FServer(QWidget* parent = nullptr);
    ~FServer() override;

    // The loaded form, nullptr before the first Load.
    static FServer* Instance();

    // ---- life cycle ----------------------------------------------------------------
    // Loads the form (runs Form_Load once) without showing it.
    void Load();
    // Loads the form when needed and shows it.
    void Show();
    bool Loaded() const { return loaded_; }
    // An unload request: QueryUnload decides; an unload that goes on ends
    // the process (exit code 0).
    void Unload(int unloadMode = vbFormCode);
    plat::HWND hWnd() const { return window_.hWnd(); }
    plat::forms::FormWindow& FormWindow() { return window_; }

    // ---- the log view and the shell's public helpers -------------------------------------
    // PrintInForm of the text stamped with the time of day and the tick's
    // last three digits, when `show` is true and the service is not ending.
    void showMsg(const QString& msg, bool show);
    // Traces the text and appends it to the log box, unless Quitting.
    void PrintInForm(const QString& text);
    // The log folder (created when missing), without a trailing "/".
    QString GetLogFileFolder();
    // Serves window messages until more than `ms` passed or Quitting.
    void DoEventsWait(std::int32_t ms);
    // Asks for the line's own number; nothing in the service calls these.
    bool InputDeviceNumber();
    bool AskDeviceNumber();
    // Re-applies the size and centring rule (after a caption changed).
    void Form_Resize();

    // ---- controls ---------------------------------------------------------------------
    QGroupBox* frmDevices;
    plat::forms::ControlArray<QRadioButton> optDeviceOpts{QStringLiteral("optDeviceOpts")};  // 0..4
    QLabel* lblDevices;
    QComboBox* cboDevices;
    QLabel* lblDevice;  // device status, centred
    QLabel* lblPrompt;  // call prompt, centred
    QLabel* imgPhoneBad;
    QLabel* imgPhoneGood;
    QLabel* imgOffhook;
    QLabel* imgOffHook2;
    QLabel* imgCalling;
    QLabel* imgRing;
    QLabel* imgRing2;
    QLabel* lblDeviceNumber;
    QLabel* Label2;
    QLineEdit* txtNumber;
    QPushButton* cmdDial;
    QPushButton* cmdHangUp;
    QPushButton* cmdOffhook;
    QPushButton* cmdHandOn;
    QPushButton* cmdHandOff;
    QCheckBox* chkPlayOnline;
    QFrame* picRecord;  // holds Label3 .. cmdOpenFolder
    QLabel* Label3;
    QComboBox* Drive1;
    QLabel* lblRecordFolder;
    QPushButton* cmdPlay;
    QPushButton* cmdStopPlay;
    QPushButton* cmdOpenFolder;
    QLabel* lblLog;
    LogBox* txtOutput;  // the log box
    QPlainTextEdit* Text2;
    QGroupBox* Frame1;  // holds optXunfei, optAli
    QRadioButton* optXunfei;
    QRadioButton* optAli;
    QPushButton* cmdShowDebug;
    QPushButton* Command1;
    QPushButton* cmdTest;
    QPushButton* cmdReinstallDriver;
    QPushButton* Command2;
    QPushButton* cmdMicVolmeUp;
    QPushButton* cmdMicVolumeDown;
    QPushButton* cmdSpkVolumnUp;
    QPushButton* cmdSpkVolumeDown;

    // Timers (window timers of hWnd; they tick once the form is loaded).
    plat::forms::ControlArray<plat::forms::Timer> tmrDeferTimer{QStringLiteral("tmrDeferTimer")};  // 0 at design
    plat::forms::Timer* tmrStartCheck;
    plat::forms::Timer* tmrLineCheck;
    plat::forms::Timer* tmrFlapImages;
    plat::forms::Timer* tmrHeartbeat;
    plat::forms::Timer* tmrHandleShakeChecked;
    plat::forms::Timer* tmrWavBufferRead;
    plat::forms::Timer* tmrCheckNeedCut;
    plat::forms::Timer* tmrResumePlayLater;

    // ---- shell state (service/host) -------------------------------------------------------
    // The form's width and height as first seen; later resizes go back to it.
    QSize mFirstSize;
    bool mFlapToggle = false;        // the blink timer's toggle
    std::uint32_t mFreezeMs = 3000;  // how long the confirmed freeze test keeps the UI busy

    // ---- state the load sets, read by other subsystems ---------------------------------------
    std::int32_t mSpkLevel = 0;  // SIP speaker level index
    std::int32_t mMicLevel = 0;  // SIP microphone level index
    QMap<std::int32_t, QString> mStateNames;  // call state -> name
    bool delayDAR = false;
    bool fastHangoffBaseOnDAR = false;
    std::int32_t mFilePlayVolumn = 0;
    std::int32_t mFileRecordVolumn = 0;
    std::int32_t mCheckVoiceMs = 0;
    std::int32_t mCheckSilcenceMs = 0;
    std::int32_t mSpeechTimeout = 0;  // seconds
    bool mMicIn = false;
    QString mRecordFolder;  // ends with "/"
    QString mOwnNumber;

    // ---- call state machine (service/telephony/call_state.cpp) ------------------------------
    std::int32_t mState = 0;      // current call state, 0..8
    std::int32_t mLastState = 0;  // state before the last SetState
    bool mInConversation = false;
    QString mIncomingNumber;
    QString mOutgoingNumber;
    bool mAnswered = false;
    bool mSipCallFailed = false;
    bool mRingBackDetected = false;
    std::int32_t mLineCutCount = 0;
    std::int32_t mDialEndTick = 0;
    bool mHangupGuard = false;
    bool mDialGuard = false;
    // While the Offhook action runs (it may pump for long), a deferred state
    // report that comes due waits here, to follow the Offhook report.
    int mOffhookActions = 0;
    bool mHeldStateReport = false;
    std::int32_t mHeldState = 0;
    QString mHeldStateText;

    void SetState(std::int32_t state, const QString& number);
    void NotifyState(std::int32_t state, const QString& type, bool success);
    // The deferred report of SetState, when its 50 ms are over.
    void DeferredNotifyState(std::int32_t state, const QString& type);
    void DoSetReady();
    void DoHangup(bool keepNumbers, bool reset);
    void DoOffhook();
    void CallTo(const QString& number);
    void DoCall();
    void DoCallOutFinish();
    void DoAnwserCall();
    void DoConversation();
    void SetCallerNumber(const QString& number);
    void ShowMissedCall();
    void OnFatalError(const QString& message);
    // The number the notifications report: outgoing, else incoming.
    QString CurrentNumber() const;
    // "control n := v" and "general operation n" on the current channel.
    void BoxControl(std::int32_t control, std::int32_t value);
    void BoxGeneral(std::int32_t operation, std::int32_t value, const QString& text);
    // Buttons of the state machine.
    void cmdDial_Click();
    void cmdHandOn_Click();
    void cmdHandOff_Click();
    void cmdHangUp_Click();
    void cmdOffhook_Click();

    // ---- devices: detection, voice-box control and events (service/telephony) ---------------------
    QString mDeviceName;
    std::int32_t mChannel = 0;       // the voice box's current channel
    std::int32_t mDeviceSerial = 0;  // serial of the device in use
    bool mChecking = false;          // a device check is running
    bool playOnLoudspeaker = false;  // AI mode: the line's sound on the box's loudspeaker
    bool sipAsDevice = false;        // the SIP soft-phone is the device
    bool CheckMicIn();
    void ConnectMicToLine(bool on);
    void CloseDevice();
    // The end of the process: what the devices hold open is closed first.
    // Every recording's file is completed, and on the SIP phone playback
    // stops, the calls are hung up (BYE), the registrations removed and the
    // library shut down (the box closes with the device).
    void CloseDeviceForExit();
    bool InitDevice(bool showMessages);
    void optDeviceOpts_Click(std::int16_t index);
    bool IsPolarityDetectSupported();
    bool mIgnoreRing = false;          // ring events are ignored (setting ringThreshold 15)
    bool mPolaritySupported = false;   // the box detects polarity reversal
    bool closeMicBeforeDial = false;
    bool closeMicAfterDial = false;
    std::int32_t GetSpkVolumn();
    std::int32_t GetMicVolumn();
    void SetSpkVolumn(std::int32_t level);
    void SetMicVolumn(std::int32_t level);
    void BoxSendDTMF(const QString& digits);
    // Detection (device_detection.cpp).
    bool CheckDevice();
    bool CheckDeviceImp();
    // A session setting as text, empty when it is not set.
    QString SettingText(const QString& key) const;
    void optDeviceOpts_DblClick(std::int16_t index);
    void tmrStartCheck_Timer();
    void cboDevices_Click();
    void ConnectDeviceEvents();
    bool OptionSelected(int index) const;
    // Selects option `index` (when it is not selected) and runs its click handling.
    void SelectOption(int index);
    void DeviceOptionChosen(std::int16_t index);
    // The voice box (voicebox_device.cpp, voicebox_events.cpp).
    std::shared_ptr<CZpWindowMsg> mZpWindowMsg;  // receiver of the box's events while it is open
    bool mLineProbePending = false;              // the line-state probe is out, event 70 not come
    std::int32_t mLineProbeSentMs = 0;
    void CheckLineState();
    // Whether the probe is out; one without an answer for 5 s is given up.
    bool LineProbePending();
    // One event record of the box (message 3024).
    void ProcEvent(plat::LPARAM lParam, const plat::Record& record);

    // ---- recording and playback (service/telephony) ------------------------------------------------
    // What the form keeps per voice-box channel (channels 0 to 8).
    struct ChannelRecord {
        std::int32_t RecordHandle = 0;  // the call recording, 0 = none
        std::int32_t PlayHandle = 0;    // the playback, > 0 = valid
        QString PlayFile;
    };
    static constexpr int kChannelCount = 9;
    ChannelRecord mChannels[kChannelCount];
    // The record of mChannel, nullptr when the channel lies outside 0..8.
    ChannelRecord* CurrentChannel();
    // Recording (call_recording.cpp).
    bool mRecording = false;
    QString mRecordFileName;  // the call (or query) recording
    plat::LocalTime mRecordStartTime, mRecordEndTime;
    std::int32_t mAllRecFileHandle = 0;  // whole-call recording: box handle, SIP 1, 0 = none
    QString mAllRecFileName;
    plat::LocalTime mAllRecStartTime, mAllRecEndTime;
    // The SIP library reported a failed write of the call recorder / the
    // all-party recorder since the recording started: the file ends where
    // the writes stopped, and its notices give the time it holds.
    bool mRecWriteFailed = false, mAllRecWriteFailed = false;
    // The end time of a recording whose writes failed: its start plus the
    // seconds the file holds, when that is less than the time from `start`
    // to `end` by more than `slackMs` (`end` itself otherwise, or when the
    // file cannot be read). The box says nothing of its failed writes: its
    // files are measured against the call's time with a little slack for
    // the calls around its start and stop.
    static constexpr std::int64_t kBoxRecordSlackMs = 250;
    static plat::LocalTime RecordedEnd(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end,
                                       std::int64_t slackMs = 0);
    // RecordedEnd of a box recording; a file cut short is traced.
    static plat::LocalTime BoxRecordedEnd(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end);
    // The party's number when the recording started: the recording's
    // notifications carry it even after a hang-up cleared the call's numbers.
    QString mRecordNumber;
    void DoCallRecord();
    // Starts a box recording in `mode`: its handle, 0 (traced) when refused.
    std::int32_t StartBoxRecording(std::int32_t mode, const QString& file);
    // Starts the soft-phone's whole-call (allParty) or call recorder into
    // `file`: false (traced, the recorder taken down again) when refused.
    bool StartSipRecording(bool allParty, const QString& file);
    void DoStopCallRecord(bool speechTimeout);
    void DoStopCallAllRecord();
    // Closes the call's recordings without telling the clients (the process
    // is ending): box handles released, SIP recorders stopped.
    void CloseRecordingsForExit();
    void DoDialRecord();      // the dial-phase recording (early media)
    void DoStopDialRecord();
    // The dial-phase recording's path: empty while nothing records the
    // dial phase (DoDialRecord records nothing yet).
    QString mDialRecordFile;
    void MakeConversationFolder();
    QString MakeRecordFileName();
    QString MakeQueryFileName();
    QString MakeDarRecordFileName();
    void PauseRecordFile();
    void ResumeRecordFile();
    void ProcessWavBuffer(std::int32_t& result);
    void OnWavBufferEnd();
    void NoOperation();
    void StartLineCheck();
    void tmrLineCheck_Timer();
    void tmrWavBufferRead_Timer();
    void Drive1_Change();
    void NotifyStartRecord();
    void NotifyRecorded();
    void NotifySpeechTimeout(std::int64_t duration);
    void NotifyConversationFinish();
    // Playback (playback.cpp).
    bool mPlaying = false;
    bool mPaused = false;
    QString mPlayFileName;
    plat::LocalTime mPlayStartTime, mPlayEndTime;
    // A stopped playback whose end (the player's stop, its window message
    // and onPlayed) is still to come while its fade-out runs; serial 0:
    // none. A newer playback ends it at once, so a fade only ever lowers
    // and stops the playback it started from.
    struct StoppingPlayback {
        std::uint32_t serial = 0;
        QString file;
        plat::LocalTime start, end;
        std::int32_t boxHandle = 0;  // the box playback being faded, 0 = none
    };
    StoppingPlayback mStopping;
    std::uint32_t mStopSerial = 0;
    // The fade-outs: false when a newer playback ended this stop meanwhile.
    bool FadeOutSip(std::uint32_t serial);
    bool FadeOutBox(std::uint32_t serial);
    void EndStoppedPlayback();
    void DoStopPlay(const QString& file, bool noDelay);
    void DoPlay(const QString& file, bool online, bool overlap);
    void DoPausePlay();
    void DoResumePlay();
    void ApplyPlayVolumn(std::int32_t level);
    void ResetPlayButtons();
    void NotifyStartPlay();
    void NotifyPlayed(const StoppingPlayback& stopped);
    void cmdPlay_Click();
    void cmdStopPlay_Click();
    void cmdOpenFolder_Click();
    // How the record folder is opened in the desktop's file manager; tests
    // put their own opener in place (an empty one: the desktop's again).
    static void SetFolderOpenerForTests(std::function<void(const QString& folder)> opener);
    void ConnectRecordPlayEvents();

    // ---- SIP soft-phone (service/telephony) ------------------------------------------------------------
    std::shared_ptr<cPjsip> mPjSip;  // the soft-phone while the SIP device is set up
    std::int32_t mSipCallId = -1;    // the current SIP call
    QString mSipServer;    // server or device address of the configured account
    QString mSipUserName;
    QString mSipPassword;
    bool roundRobin = false;
    // Shuts the soft-phone down and sets it up again with the current settings.
    void ReconnectPJSip();
    std::int32_t DoSipLogin(const QString& sipUrl, const QString& userName, const QString& password);
    void DoSipLogout(std::int32_t accId);
    // The login's answer (the broadcast and the reply) has gone: its
    // results, held back until then, follow it.
    void SipLoginAnswered(std::int32_t accId);
    // A client login's id is the library's account id plus one: 0 is the
    // answer of a login that could not be made, whatever account the
    // library gives (the first login gets the library's 0 when there is no
    // device account).
    static std::int32_t ClientAccountId(std::int32_t libraryId) { return libraryId + 1; }
    static std::int32_t LibraryAccountId(std::int32_t clientId) { return clientId - 1; }
    QSet<std::int32_t> mLoginsUnanswered;  // library ids whose answer has not gone yet
    std::vector<std::pair<std::int32_t, bool>> mHeldLoginResults;  // library id, success
    bool SipLibReady = false;           // the library runs
    // The library found no sound card and runs on its null device: the
    // clients hear of no microphone, also when the line is Ready again.
    bool mSipNoSoundCard = false;
    bool mDialResultReported = false;   // a dial result was reported for the call
    std::shared_ptr<Dictionary> mSipLoginAccounts;  // client logins: id -> user@server
    // Settings that stand in for values built into other builds (empty when
    // not configured): sipOverrideServer, sipOverridePassword, defaultSipPassword.
    QString SipOverrideServer() const;
    QString SipOverridePassword() const;
    QString DefaultSipPassword() const;
    bool CheckSipDevice();
    bool InitPjsip();
    bool InitDevicePjsip();
    // The device account's Register, made once more when it raises an
    // error; -1 after a second error.
    std::int32_t RegisterDeviceAccount(const QString& password);
    bool IsSipLoginAccount(std::int32_t account);
    void ConnectPjsipEvents(cPjsip& phone);
    void mPjSip_OnRing(const QString& number, std::int32_t callId);
    void mPjSip_OnDial(const QString& text);
    void mPjSip_OnFailConnected(const QString& text, std::int32_t callId, std::int32_t reason);
    void mPjSip_OnEarlyConnected(const QString& text, std::int32_t callId);
    void mPjSip_OnRegState(std::int32_t account, std::int32_t code, const QString& text);
    void mPjSip_OnConnected(const QString& text, std::int32_t callId);
    void mPjSip_OnDisconnected(const QString& text, std::int32_t callId);
    void mPjSip_OnDTMF(std::int32_t callId, const QString& digit);
    void mPjSip_OnFilePlayed(const QString& file);
    void mPjSip_OnError(const QString& message);
    void cmdMicVolmeUp_Click();
    void cmdMicVolumeDown_Click();
    void cmdSpkVolumnUp_Click();
    void cmdSpkVolumeDown_Click();
    void ShowSipLevels();
    void ConnectSipEvents();

    // ---- speech (service/speech/fserver_speech.cpp) ----------------------------------------------
    // The cloud recognizer's result, error and close events; no recognizer
    // object of the form raises them.
    void OnAliyunResult(const QString& text, const QString& id);
    void OnAliyunError(const QString& text);
    void OnAliyunClosed();
    // Connects a cloud result receiver's events to the three handlers above.
    // The service itself creates no receiver; a receiver hooked to this
    // form's window and connected here completes the route from the cloud
    // library's result message to the end of the utterance.
    void ConnectAliyunEvents(cAliyunASR& receiver);
    void OnRecognizedText(const QString& text, const QString& id);
    // The reaction to a dial-result label ("da:" + label): reports it once
    // per call, stops the dial-phase recording, hangs up when asked to.
    // False when a dial result was reported before.
    bool OnDialResultDetected(const QString& text);
    // A failed call's announcement from the dial-phase recording, when
    // dial results are on and that recording runs: its label is reported
    // (true) in place of the call failure.
    bool DetectDialResultOfFailedCall();
    // The line is back at Ready: the next call hears its own ringback and
    // reports its own dial result.
    void DialResultLineReady();
    // The engine options of Frame1 (no effect).
    void optXunfei_Click();
    void optAli_Click();
    void ConnectSpeechEvents();

    // ---- client server (service/client_server) ------------------------------------------------
    // The loopback server (socket_server.h): the facade Sox, mServerPort,
    // mClients and mNotifyClients live on it. Created by StartSocketServer.
    std::shared_ptr<SocketServer> mSocketServer;
    void StartSocketServer();
    void StopSocketServer();
    // Writes what the clients were sent and have not been handed yet, before
    // the process ends.
    void FlushClientReplies();
    // The port listened on (0 before the server started).
    std::int32_t ServerPort() const;
    std::unique_ptr<ClientMessages> mMessages;
    std::unique_ptr<ClientRequestHost> mRequests;  // what the interpreter calls on this form
    std::unique_ptr<DeferredCalls> mDeferred;
    QString mCid;             // call id of the last makeCall that carried one
    QString mServiceVersion;  // cached by GetServiceVersion
    // The interpreter and the deferred calls (made with the form).
    void CreateClientProtocol();
    // Tests of the form's other parts load it without its client server.
    static void SetClientServerForTests(bool on);
    // One line of a client.
    void ProcessMessage(std::int32_t inSox, const QString& line);
    QString GetServiceVersion();
    // Sends one notification (text + CR LF) to every connected client.
    void NotifyClient(const QString& text);
    void NotifyMicIn(bool plugged);
    void NotifyFatalError(const QString& message);
    void NotifyOnDTMF(const QString& digits);
    void NotifyDialResult(const QString& label);
    void NotifySipLoginResult(std::int32_t accountId, bool success);
    // The recognition notifications (nothing in the call flow sends them):
    // the start of the dispatcher's current utterance, a recognised
    // utterance with its segment file, a recognised text.
    void NotifyStartRecognize();
    void NotifyOnSplitRecorded(const QString& result);
    void NotifyRecognized(const QString& text);

    // ---- settings (service/host) ------------------------------------------------------------------
    std::shared_ptr<Dictionary> SessionConfig;  // created by the load, compare mode 1
    // The settings of a config.ini file (compare mode 0); empty when unreadable.
    std::shared_ptr<Dictionary> LoadConfig(const QString& fileName);
    void WriteConfigLog(Dictionary& config);
    QString mConversationFolder;  // the current AI-mode conversation folder, ends with "/"
    void MergeSessionConfig(const Dictionary& config);
    void ApplySettings(bool show);
    // Sets voice-box parameter / device control `number` from `key` (or the
    // default above 0) and shows the value read back under `label`.
    void ApplyParamSetting(const QString& key, std::int32_t number, std::int32_t defaultValue, const QString& label,
                           bool show);
    void ApplyDevCtrlSetting(const QString& key, std::int32_t number, std::int32_t defaultValue, const QString& label,
                             bool show);
    QString userWordsFile;
    bool asrTimeoutEnable = false;
    std::int32_t allASRTimeoutMs = 0;
    std::int32_t lastASRTimeoutMs = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // ---- form events of the shell ---------------------------------------------------------------
    void Form_Load();
    // True cancels the unload.
    bool Form_QueryUnload(int unloadMode);
    [[noreturn]] void Form_Unload();
    // The code the process ends with at the form's unload.
    int mExitCode = 0;
    void tmrFlapImages_Timer();
    void cmdShowDebug_Click();
    void cmdTest_Click();
    void Command1_Click();
    void cmdReinstallDriver_Click();
    void Command2_Click();

    // ---- helpers of the state machine
    void HideStateImages(std::int32_t state);
    void ShowStateImage(QLabel* image);
    void LayoutRefresh();
    void ConnectCallStateEvents();

    void BuildControls();
    void ConnectEvents();
    plat::LRESULT WindowProc(const plat::Msg& m);

    bool loaded_ = false;
};
