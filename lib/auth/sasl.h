#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/callback_logging.h"

namespace vantrel::auth {

// Base of the credential records handed to a mechanism.
class AuthParam {
public:
    virtual ~AuthParam() = default;
};

// The client's credentials and the service it talks to.
class AuthParamClient : public AuthParam {
public:
    AuthParamClient() = default;
    AuthParamClient(std::string user, std::string host, std::string password)
        : user(std::move(user)), host(std::move(host)), password(std::move(password)) {}
    ~AuthParamClient() override;

    std::string user;          // authentication identity
    std::string host;          // server host: second half of DIGEST-MD5's digest-uri
    std::string password;      // wiped on destruction
    std::string service;       // service type: "smtp", ...
    std::string serviceHost;   // host of NTLM's service principal name
    std::string serviceRealm;  // realm of NTLM's service principal name; optional
};

// Where a mechanism client logs.
class CallbackClient : public utils::CallbackLogging {};

// Step results shared by all mechanisms and their callers.
enum StepResult : int {
    kStepDone = 0,      // a response is in the text; the mechanism has finished its side
    kStepRefused = 1,   // wrong step, unexpected prompt, failed check, refused logon
    kStepContinue = 2,  // a response is in the text; more server messages may follow
    kStepError = 4,     // the exchange failed (NTLM: the security provider failed)
};

// One authentication by one mechanism.
class Sasl {
public:
    Sasl() = default;
    virtual ~Sasl() = default;
    Sasl(const Sasl&) = delete;
    Sasl& operator=(const Sasl&) = delete;

    // `text`: the server's challenge as received (base64, possibly empty);
    // on kStepDone or kStepContinue it holds the base64 response. Runs
    // doStep and, after a refusal, waits refusalDelayMs() before answering.
    virtual int step(std::string& text);
    virtual std::string mechanismName() const = 0;
    virtual bool delegateCredentials(const std::string& target) = 0;
    virtual bool queryFlag(int value);
    virtual std::string queryText() = 0;

protected:
    virtual int doStep(std::string& text) = 0;
    // 3000 ms; tests shorten it.
    virtual int refusalDelayMs() const { return 3000; }
};

// Base of the client mechanisms: a step counter, the credentials and the
// log sink.
class SaslClient : public Sasl {
public:
    // Copies the texts when `param` is an AuthParamClient; empty otherwise.
    explicit SaslClient(const AuthParam& param);
    ~SaslClient() override;

    bool delegateCredentials(const std::string& target) override;
    std::string queryText() override { return {}; }

    void setCallback(std::shared_ptr<CallbackClient> callback) { callback_ = std::move(callback); }
    const AuthParamClient& params() const { return params_; }

protected:
    int doStep(std::string&) override { return kStepRefused; }

    unsigned stepCount_ = 0;
    AuthParamClient params_;
    std::shared_ptr<CallbackClient> callback_;
};

class SaslFactoryBase {
public:
    virtual ~SaslFactoryBase() = default;
    virtual std::shared_ptr<Sasl> create(const AuthParam& param) = 0;
};

template <class T>
class SaslFactory : public SaslFactoryBase {
public:
    std::shared_ptr<Sasl> create(const AuthParam& param) override { return std::make_shared<T>(param); }
};

// The mechanisms by upper-case name.
class SaslManInternalClient {
public:
    // Registers PLAIN, LOGIN, DIGEST-MD5, CRAM-MD5 and NTLM.
    SaslManInternalClient();

    struct Entry {
        std::string name;
        bool noPlainPassword;  // never sends the password itself
    };
    void registerMechanism(const std::string& name, bool noPlainPassword, std::shared_ptr<SaslFactoryBase> factory);
    std::shared_ptr<SaslFactoryBase> find(const std::string& upperName) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::map<std::string, std::shared_ptr<SaslFactoryBase>> factories_;
    std::vector<Entry> entries_;
};

class SaslMan {
public:
    SaslMan() : registry_(std::make_shared<SaslManInternalClient>()) {}
    virtual ~SaslMan() = default;
    // The mechanism's client (name compared ignoring case); empty for an
    // unknown name. auth::Exception of a mechanism's constructor passes.
    virtual std::shared_ptr<Sasl> create(const std::string& name, const AuthParam& param);

protected:
    std::shared_ptr<SaslManInternalClient> registry_;
};

// Creates clients that log through the manager's callback, also after the
// manager is gone.
class SaslManClient : public SaslMan {
public:
    explicit SaslManClient(std::shared_ptr<CallbackClient> callback) : callback_(std::move(callback)) {}
    std::shared_ptr<Sasl> create(const std::string& name, const AuthParam& param) override;

private:
    std::shared_ptr<CallbackClient> callback_;
};

}  // namespace vantrel::auth
