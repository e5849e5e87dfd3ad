// Names of the container formats, for the fuzzers' reports.
#pragma once

#include "brovik.h"

inline const char* formatName(brovik::CompressedDataFormat format) {
    switch (format) {
        case brovik::dfDetect: return "dfDetect";
        case brovik::dfZlib: return "dfZlib";
        case brovik::dfGzip: return "dfGzip";
        case brovik::dfDeflate: return "dfDeflate";
    }
    return "?";
}
