// Anchors the test programs' shared precompiled header (see Vantrel.cmake).
