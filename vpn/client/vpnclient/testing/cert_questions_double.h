#pragma once

#include <QString>
#include <vector>

#include "client/vpnclient/check_cert.h"

namespace vantrel::vpnclient::testing {

// Answers the certificate questions from a script and records what was
// asked, in place of the certificate windows.
class CertQuestionsDouble : public CertQuestions {
public:
    struct TrustQuestion {
        int ent = 0;
        bool changed = false;
    };

    bool answerCheckErrors = false;
    bool answerTrust = false;

    int checkFailedShown = 0;
    std::vector<QString> checkErrorDetails;
    std::vector<TrustQuestion> trustQuestions;

    void showCheckFailed(const CheckCertificate&) override { ++checkFailedShown; }
    bool askCheckErrors(const CheckCertificate&, const QString& details) override {
        checkErrorDetails.push_back(details);
        return answerCheckErrors;
    }
    bool askTrust(const CheckCertificate&, int ent, bool changed) override {
        trustQuestions.push_back({ent, changed});
        return answerTrust;
    }
};

}  // namespace vantrel::vpnclient::testing
