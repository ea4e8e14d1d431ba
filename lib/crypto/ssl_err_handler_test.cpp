/*
 * Tests SslErrHandler by raising user-library errors into OpenSSL's queue and saving them. The
 * tests check that a thread takes only its own codes, that a list can be taken only once, and that
 * a list keeps only the newest kMaxCodes codes.
 */
#include "crypto/ssl_err_handler.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <string>
#include <thread>

namespace vantrel::crypto {
namespace {

void raise(int reason) {
    ERR_raise(ERR_LIB_USER, reason);
    SslErrHandler::saveErrors();
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SslErrHandler, TakesTheCallingThreadsCodes) {
    std::string text;
    // Drops any codes that earlier tests left on this thread.
    SslErrHandler::takeErrors(text);  // whatever earlier tests left
    text = "old";
    EXPECT_EQ(SslErrHandler::takeErrors(text), 0u);
    EXPECT_EQ(text, "");

    raise(1);
    raise(2);
    // Another thread's codes stay with that thread.
    std::thread([] { raise(9); }).join();
    // The last code is reason 2 and there are two lines; the reason 9 raised on the other thread
    // is absent.
    EXPECT_EQ(SslErrHandler::takeErrors(text), ERR_PACK(ERR_LIB_USER, 0, 2));
    EXPECT_EQ(lines(text), 2u);
    EXPECT_NE(text.find("error:"), std::string::npos);

    text = "x";
    EXPECT_EQ(SslErrHandler::takeErrors(text), 0u);  // taken once
    EXPECT_EQ(text, "");
}

TEST(SslErrHandler, ListsStayBounded) {
    std::string text;
    SslErrHandler::takeErrors(text);
    for (int i = 1; i <= 100; ++i) raise(i);
    text.clear();
    // 100 codes were raised and 32 are kept (reasons 69 to 100), so the last code is reason 100.
    EXPECT_EQ(SslErrHandler::takeErrors(text), ERR_PACK(ERR_LIB_USER, 0, 100));
    EXPECT_EQ(lines(text), SslErrHandler::kMaxCodes);
}

}  // namespace
}  // namespace vantrel::crypto
