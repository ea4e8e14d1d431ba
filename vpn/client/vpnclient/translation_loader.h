#pragma once

class QTranslator;

namespace vantrel::vpnclient {

// Loads the GUI's translation into `translator`: the language of the
// setting "/preferredLanguage" (by default the older installation's, else
// the system's), else the system language's file, else English. False when
// no file fits or it cannot be loaded: the GUI then shows its English texts.
bool loadTranslation(QTranslator& translator);

}  // namespace vantrel::vpnclient
