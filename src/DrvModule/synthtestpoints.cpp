/*
 * Lists the synthesizer's test points as constant data, 25 rows closed by one with a null name.
 * The repeated UTUNE600 and UTUNE4224 rows share inputs 18 and 20 but must stay, because the row
 * order follows the limits block.
 */
#include "DrvModule/synthtestpoints.h"

namespace synthtp {

const TP_ROW TPSyn[kTPSynRows + 1] = {
    {"TEMP", 15, 0},       {"TEMP128", 13, 0},     {"-5 V", 9, 0},        {"+5 V", 8, 0},
    {"+7 V", 10, 0},       {"+12 V", 6, 0},        {"+28 V", 12, 0},      {"UTUNE128", 16, 0},
    {"UTUNE384", 17, 0},   {"UTUNE600", 18, 1},    {"UTUNE600", 18, 1},   {"UTUNE600", 18, 1},
    {"UTUNE4224", 20, 1},  {"UTUNE4224", 20, 1},   {"UTUNE4224", 20, 1},  {"UTUNE4224", 20, 1},
    {"CAL128TUNE", 1, 0},  {"REFLEV", 0, 0},       {"COMB384LEV", 2, 0},  {"COMB640LEV", 3, 0},
    {"COMB4224LEV", 4, 0}, {"LD384", 5, 0},        {"LD4224", 11, 0},     {"!LD600", 7, 1},
    {"!REF_UNL", 14, 0},   {nullptr, 0, 0},
};

}  // namespace synthtp
