# Writes the rows of data/reference_concordance.csv (after its header): Rscript
# tests/scripts/concordance_risk_sets.R DATA_DIR > rows.csv, DATA_DIR the checkout's data/.
# Each row: case, R call, statistic, value.
library(survival)
dir <- commandArgs(trailingOnly = TRUE)[1]
vet <- read.csv(file.path(dir, "kavhelp", "veteran.csv"))
heart <- read.csv(file.path(dir, "heart.csv"))
out <- function(case, call, cc) {
  cnt <- if (is.matrix(cc$count)) colSums(cc$count) else cc$count
  v <- c(as.list(cnt[c("concordant","discordant","tied.x","tied.y","tied.xy")]), list(concordance=unname(cc$concordance), stderr=sqrt(unname(cc$var))))
  for (k in names(v)) cat(sprintf('"%s","%s","%s",%.17g\n', case, call, k, v[[k]]))
}
f1 <- coxph(Surv(time, status) ~ karno + age + trt + strata(celltype), data = vet, ties = "efron")
out("veteran_strata_celltype", "concordance(coxph(Surv(time, status) ~ karno + age + trt + strata(celltype), data = veteran, ties = 'efron'))", concordance(f1))
out("veteran_karno_strata", "concordance(Surv(time, status) ~ karno + strata(celltype), data = veteran, reverse = TRUE)", concordance(Surv(time, status) ~ karno + strata(celltype), data = vet, reverse = TRUE))
f2 <- coxph(Surv(start, stop, event) ~ age + year + surgery + transplant, data = heart, ties = "efron")
out("heart_startstop", "concordance(coxph(Surv(start, stop, event) ~ age + year + surgery + transplant, data = heart, ties = 'efron'))", concordance(f2))
out("heart_age_startstop", "concordance(Surv(start, stop, event) ~ age, data = heart, reverse = TRUE)", concordance(Surv(start, stop, event) ~ age, data = heart, reverse = TRUE))
out("heart_age_startstop_strata", "concordance(Surv(start, stop, event) ~ age + strata(surgery), data = heart, reverse = TRUE)", concordance(Surv(start, stop, event) ~ age + strata(surgery), data = heart, reverse = TRUE))
fa <- coxph(Surv(start, stop, event) ~ age + strata(surgery), data = heart)
fy <- coxph(Surv(start, stop, event) ~ year + strata(surgery), data = heart)
stopifnot(coef(fa) > 0, coef(fy) < 0)
cc <- concordance(fa, fy)
lab <- "concordance(coxph(Surv(start, stop, event) ~ age + strata(surgery)), coxph(Surv(start, stop, event) ~ year + strata(surgery))): c[1] - c[2] and sqrt(v11 + v22 - 2 v12); coef(age) > 0, coef(year) < 0"
cat(sprintf('"heart_age_year_strata_diff","%s","difference",%.17g\n', lab, cc$concordance[1] - cc$concordance[2]))
cat(sprintf('"heart_age_year_strata_diff","%s","stderr",%.17g\n', lab, sqrt(cc$var[1,1] + cc$var[2,2] - 2 * cc$var[1,2])))
