/* Ids shared by the dialog resources and the code that drives them. Plain C
   preprocessor text: the resource compiler reads this file too. */
#pragma once

#define KRT_IDD_PROGRESS 129
#define KRT_IDD_UPDATE 130
#define KRT_IDD_SELF_UPDATE 131

#define KRT_IDC_PROGRESS_BAR 1000
#define KRT_IDC_CHANGELOG_LINK 1001
#define KRT_IDC_CHANGELOG_TEXT 1002

/* The bar counts in thousandths: 1001 positions. */
#define KRT_PROGRESS_RANGE 1000
