/*
 * Reads the preferred-language setting, with the default config's language as its default, and
 * asks the regional lookup for the matching file. An empty lookup returns false and leaves the
 * translator untouched.
 */
#include "client/vpnclient/translation_loader.h"

#include <QTranslator>

#include "client/vpnclient/config.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"

namespace vantrel::vpnclient {

bool loadTranslation(QTranslator& translator) {
    const QString language =
        ut::UtHoldall::instance().readString(ut::kKeyPreferredLanguage, DefaultConfig::instance().language());
    const QString file = ut::UtRegional::instance().findTranslation(ut::kTranslationBaseName, language);
    if (file.isEmpty()) return false;
    return translator.load(file);
}

}  // namespace vantrel::vpnclient
