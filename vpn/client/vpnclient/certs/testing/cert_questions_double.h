#pragma once

#include <cstdint>
#include <vector>

#include "client/vpnclient/certs/check_cert.h"

namespace vantrel::vpnclient::certs::testing {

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
    std::vector<uint32_t> checkErrorFlags;  // the job's flags at each question
    std::vector<TrustQuestion> trustQuestions;

    void showCheckFailed(const CheckCertificate&) override { ++checkFailedShown; }
    bool askCheckErrors(const CheckCertificate& job) override {
        checkErrorFlags.push_back(job.flags);
        return answerCheckErrors;
    }
    bool askTrust(const CheckCertificate&, int ent, bool changed) override {
        trustQuestions.push_back({ent, changed});
        return answerTrust;
    }
};

}  // namespace vantrel::vpnclient::certs::testing
