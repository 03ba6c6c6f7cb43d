#include "document/time.hpp"
#include "io/log.hpp"
#include "main/app.hpp"

int main(int argc, char** argv) {
    // The log's dates and the documents' times show local time alike, also in a zone whose
    // file counts leap seconds.
    tapcat::useLocalOffsetsForDates(tapcat::document::localOffset);
    return tapcat::tapcatMain(argc, argv);
}
