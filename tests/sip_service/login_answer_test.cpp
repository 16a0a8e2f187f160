// A client's login on the main form: the account id it is answered with and
// the result that follows, which never comes before the answer has gone.
#include <gtest/gtest.h>

#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/sip_service/sip_test_util.h"

namespace {

class LoginAnswer : public siptest::FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        fakesip::Reset();
        cPjsip::SetApiForTests(fakesip::Table());
        form = std::make_unique<FServer>();
        form->Load();
        MMain::DeviceKind = 1;  // no SIP device account: the library starts for the login alone
    }
    void TearDown() override {
        FormTest::TearDown();
        cPjsip::SetApiForTests(nullptr);
    }
};

TEST_F(LoginAnswer, TheFirstLoginIsNotZeroAndItsResultsWaitForItsAnswer) {
    fakesip::S().nextAccount = 0;  // the library's first account
    const std::int32_t id = form->DoSipLogin("127.0.0.1:5070", "2002", "x");
    ASSERT_EQ(id, 1);
    // The library's results come while the answer is still being sent.
    siptest::Post(form->hWnd(), 0, 9, 0, 403, "Forbidden");
    siptest::Post(form->hWnd(), 0, 9, 0, 200, "OK");
    loop.Advance(100);
    EXPECT_FALSE(notices().join("|").contains("onSipLoginResult")) << notices().join("\n").toStdString();
    form->SipLoginAnswered(id);
    EXPECT_EQ(notices().filter("onSipLoginResult"),
              (QStringList{ClientText::SipLoginResult(1, false), ClientText::SipLoginResult(1, true)}));
    // Once answered, results go out as they come; the logout names the
    // library's account.
    siptest::Post(form->hWnd(), 0, 9, 0, 408, "Request Timeout");
    loop.Advance(100);
    EXPECT_EQ(notices().filter("onSipLoginResult").size(), 3);
    form->DoSipLogout(id);
    EXPECT_EQ(fakesip::S().Named("Logout"), QStringList{"Logout 0"});
    EXPECT_FALSE(form->IsSipLoginAccount(0));
}

}  // namespace
