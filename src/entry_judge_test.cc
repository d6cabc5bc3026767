#include "entry_judge.h"

#include <gtest/gtest.h>
#include <string>

#include "dates.h"
#include "find_text.h"

namespace {

const char *name(verdict v)
{
	return v == verdict::keep ? "keep" : v == verdict::drop ? "drop" : "save";
}

// The verdict on a first line (its text, then an LF), with junk after it
// that a search may read.
verdict judge(entry_judge &j, const std::string &text)
{
	const std::string line = text + std::string(find_text_padding, '9');
	return j.of(line.data(), text.size(), true);
}

pass_rules by_age(bool save_aged)
{
	pass_rules r;
	r.keywords = {"EVENT"};
	r.age = true;
	r.cutoff = day_number("03/15/94");
	r.save_aged = save_aged;
	return r;
}

} // namespace

TEST(EntryJudge, AKeywordDropsAnAgedDateSavesOrDrops)
{
	for (simd_width w : {simd_width::wide, simd_width::narrow}) {
		entry_judge saving(by_age(true), w), dropping(by_age(false), w);
		EXPECT_EQ(judge(saving, "03/15/94 EVENT 1"), verdict::drop);
		EXPECT_EQ(judge(saving, "03/14/94 caller"), verdict::save);
		EXPECT_EQ(judge(dropping, "03/14/94 caller"), verdict::drop);
		EXPECT_EQ(judge(saving, "03/15/94 caller"), verdict::keep);
		pass_rules no_age = by_age(true);
		no_age.age = false;
		entry_judge keywords_only(no_age, w);
		EXPECT_EQ(judge(keywords_only, "01/01/80 caller"), verdict::keep);
		EXPECT_EQ(judge(keywords_only, "EVENT"), verdict::drop);
	}
}

TEST(EntryJudge, ReadsTheDateAroundTheFirstSlash)
{
	// The cutoff is 03/15/94: an earlier date is aged.
	struct {
		const char *text;
		verdict v;
	} const cases[] = {
		{"03/14/94 10:00 caller", verdict::save},
		{"03/15/94 10:00 caller", verdict::keep},
		{"03/14/94", verdict::save},               // the date alone
		{"at 03/14/94", verdict::save},            // the month two bytes before the slash
		{"no date", verdict::keep},                // no slash: not aged
		// Read as loosely as day_number reads it.
		{" 3/14/94 caller", verdict::save},
		{"at  3/ 1/94", verdict::save},
		{"03/16/1994 caller", verdict::keep},     // four digits of year: 1994, not 19
		{"03/14/1994 caller", verdict::save},
		{"03/14/945 caller", verdict::keep},      // three digits: 2945
		{"04/01", verdict::save},                  // no year: 1900
		{"4/01/94 kept", verdict::keep},           // "4/" is read from the start: 04/01/94
		{"/5/94", verdict::save},                  // no month: every field 0, 1900
	};
	for (simd_width w : {simd_width::wide, simd_width::narrow}) {
		entry_judge j(by_age(true), w);
		for (const auto &c : cases)
			EXPECT_STREQ(name(judge(j, c.text)), name(c.v)) << c.text;
	}
}

TEST(EntryJudge, ADateLikeTheOneBeforeGetsItsVerdictAgain)
{
	// The verdict of a plain date is remembered: a date with more digits
	// that starts like it must not take it over.
	entry_judge j(by_age(true), simd_width::wide);
	EXPECT_EQ(judge(j, "03/16/19 caller"), verdict::save);
	EXPECT_EQ(judge(j, "03/16/19 again"), verdict::save);
	EXPECT_EQ(judge(j, "03/16/1994 caller"), verdict::keep);
	EXPECT_EQ(judge(j, "03/16/94 caller"), verdict::keep);
	EXPECT_EQ(judge(j, "03/14/94 caller"), verdict::save);
	EXPECT_EQ(judge(j, "03/14/94 again"), verdict::save);
}
