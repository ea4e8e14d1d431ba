// Anchors the shared precompiled headers (see Vantrel.cmake).
