/*
 * Implements the shared parts of the SASL client layer: the step wrapper that delays after a
 * refusal, the copying of client credentials into each mechanism, and the registry that maps
 * upper-case names to factories. SaslMan::create upper-cases the requested name, finds a factory
 * and builds the client. SaslManClient then gives its callback to any SaslClient it made, so the
 * client holds its own reference to that callback.
 */
#include "auth/sasl.h"

#include <chrono>
#include <thread>

#include "auth/ntlm_client.h"
#include "auth/sasl_clients.h"
#include "crypto/wipe.h"

namespace vantrel::auth {
namespace {

// ASCII-only upper-casing, so "Digest-MD5" finds the key "DIGEST-MD5" whatever the locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

// Runs for every AuthParamClient, including the copy each SaslClient keeps in params_.
AuthParamClient::~AuthParamClient() { crypto::wipe(password); }

int Sasl::step(std::string& text) {
    const int result = doStep(text);
    // Only refusals are delayed; done, continue and error return at once.
    if (result == kStepRefused) std::this_thread::sleep_for(std::chrono::milliseconds(refusalDelayMs()));
    return result;
}

bool Sasl::queryFlag(int) { return true; }

SaslClient::SaslClient(const AuthParam& param) {
    // Any other AuthParam leaves every text field empty, so the mechanism then sends empty
    // credentials.
    if (const auto* client = dynamic_cast<const AuthParamClient*>(&param)) {
        params_.user = client->user;
        params_.host = client->host;
        params_.password = client->password;
        params_.service = client->service;
        params_.serviceHost = client->serviceHost;
        params_.serviceRealm = client->serviceRealm;
    }
}

SaslClient::~SaslClient() = default;

bool SaslClient::delegateCredentials(const std::string&) {
    if (callback_) callback_->log(1, "%s: Can't delegate credentials.", mechanismName().c_str());
    return false;
}

SaslManInternalClient::SaslManInternalClient() {
    registerMechanism("PLAIN", false, std::make_shared<SaslFactory<PlainClient>>());
    registerMechanism("LOGIN", false, std::make_shared<SaslFactory<LoginClient>>());
    registerMechanism("DIGEST-MD5", true, std::make_shared<SaslFactory<DigestMD5Client>>());
    registerMechanism("CRAM-MD5", true, std::make_shared<SaslFactory<CramMD5Client>>());
    registerMechanism("NTLM", true, std::make_shared<SaslFactory<NtlmClientWindows>>());
}

void SaslManInternalClient::registerMechanism(const std::string& name, bool noPlainPassword,
                                              std::shared_ptr<SaslFactoryBase> factory) {
    // Registering the same name again replaces its factory but appends a second entry to entries_.
    factories_[name] = std::move(factory);
    entries_.push_back({name, noPlainPassword});
}

std::shared_ptr<SaslFactoryBase> SaslManInternalClient::find(const std::string& upperName) const {
    const auto it = factories_.find(upperName);
    return it == factories_.end() ? nullptr : it->second;
}

std::shared_ptr<Sasl> SaslMan::create(const std::string& name, const AuthParam& param) {
    const std::shared_ptr<SaslFactoryBase> factory = registry_->find(upper(name));
    return factory ? factory->create(param) : nullptr;
}

std::shared_ptr<Sasl> SaslManClient::create(const std::string& name, const AuthParam& param) {
    std::shared_ptr<Sasl> product = SaslMan::create(name, param);
    // Only SaslClient products get the callback. Their shared_ptr copy keeps the callback alive
    // after this manager is destroyed.
    if (auto* client = dynamic_cast<SaslClient*>(product.get())) client->setCallback(callback_);
    return product;
}

}  // namespace vantrel::auth
